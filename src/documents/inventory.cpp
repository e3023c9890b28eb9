/*
 * Loads the inventory document into RXVInventory and keeps the bytes it was read from.
 * read_inventory_document reads a file's head and passes it to read_inventory_bytes. That function
 * cuts the bytes to their readable UTF-8 part or to the end of the root element, passes a copy
 * through library_side().get_sebrand_details and parses it with parse_inventory_events. The parse
 * loop tracks the slash-joined element path, and start_element dispatches on it to the read_*
 * helpers and shared parsers. Several steps check run_ending() and give up with a Stopped break,
 * and parse_inventory_xml keeps only the record.
 */
#include "documents/inventory.h"

#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "documents/attribute_binding.h"
#include "documents/number_text.h"
#include "documents/text_files.h"
#include "libside/library_side.h"

namespace quon {
namespace {

using Attributes = std::vector<xml::Attribute>;

void log_debug(const std::string& text) { QLOG(LogKind::DebugLog, text); }

void read_root(RXVInventory& inv, const Attributes& attributes) {
    // Only string fields, so each known attribute is copied as written; a repeated one is bound
    // again and its last value stays.
    binding::bind(attributes, {{"lang", &inv.lang},
                               {"schemaVersion", &inv.schema_version},
                               {"timeStamp", &inv.time_stamp},
                               {"inventoryCollectorVersion", &inv.inventory_collector_version},
                               {"inventoryCollectorName", &inv.inventory_collector_name}});
}

InventoryDevice read_device(const Attributes& attributes) {
    InventoryDevice d;
    // An else-if chain: each attribute matches at most one name, and any name not listed is logged
    // as unknown.
    for (const auto& a : attributes) {
        const std::string& n = a.name;
        const std::string& v = a.value;
        if (n == "display") {
            d.display = v;
        } else if (n == "vendorID") {
            // The four PCI identities are parsed by parse_hex_id here, while the execution
            // document keeps them as text.
            d.vendor_id = parse_hex_id(v);
        } else if (n == "deviceID") {
            d.device_id = parse_hex_id(v);
        } else if (n == "subDeviceID") {
            d.subdevice_id = parse_hex_id(v);
        } else if (n == "subVendorID") {
            d.subvendor_id = parse_hex_id(v);
        } else if (n == "acpiID") {
            d.acpi_id = v;
        } else if (n == "pnpID") {
            d.pnp_id = v;
        } else if (n == "pnpProductID") {
            d.pnp_product_id = v;
        } else if (n == "uniqueIdentifier") {
            d.unique_identifier = v;
        } else if (n == "FQDD") {
            d.fqdd = v;
        } else if (n == "enum") {
            d.enum_value = v;
        } else if (n == "context") {
            d.context = v;
        } else if (n == "componentCategory") {
            d.component_category = v;
        } else if (n == "componentID") {
            // componentID is read as an unsigned 64-bit value, the bus location and instance as
            // signed 32-bit ones.
            d.component_id = numtext::int_or_zero<std::uint64_t>(v);
        } else if (n == "bus") {
            d.bus = numtext::int_or_zero<std::int32_t>(v);
        } else if (n == "device") {
            d.device = numtext::int_or_zero<std::int32_t>(v);
        } else if (n == "function") {
            d.function = numtext::int_or_zero<std::int32_t>(v);
        } else if (n == "componentInstance") {
            d.component_instance = numtext::int_or_zero<std::int32_t>(v);
        } else {
            binding::log_unknown_attribute(n);
        }
    }
    return d;
}

void read_application(InventoryDevice& d, const Attributes& attributes) {
    for (const auto& a : attributes) {
        if (a.name == "impactsTPMmeasurements") {
            // Only exactly "true" sets the flag; any other text clears it.
            d.impacts_tpm_measurements = a.value == "true";
        } else {
            // Each remaining attribute is bound on its own as a one-element vector, so unknown
            // names are still logged by bind.
            binding::bind({a}, {{"componentType", &d.component_type},
                                {"version", &d.version},
                                {"display", &d.application_display},
                                {"subComponentID", &d.subcomponent_id},
                                {"context", &d.application_context}});
        }
    }
}

void read_system(InventorySystem& s, const Attributes& attributes) {
    binding::bind(attributes, {{"systemID", &s.system_id},
                               {"display", &s.display},
                               {"systemIDType", &s.system_id_type},
                               {"serviceTag", &s.service_tag},
                               {"name", &s.name},
                               {"context", &s.context}});
}

void start_element(RXVInventory& inv, const std::string& path, const Attributes& attributes) {
    if (path == "/RXVInventory") {
        read_root(inv, attributes);
    } else if (path == "/RXVInventory/Device") {
        inv.devices.push_back(read_device(attributes));
    } else if (path == "/RXVInventory/Device/Display") {
        // Display and Application elements attach to the most recently opened Device; before any
        // Device they are ignored.
        if (!inv.devices.empty()) parse_display_attributes(inv.devices.back().displays, attributes);
    } else if (path == "/RXVInventory/Device/Application") {
        if (!inv.devices.empty()) read_application(inv.devices.back(), attributes);
    } else if (path == "/RXVInventory/OperatingSystem") {
        parse_operating_system_attributes(inv.operating_systems, attributes);
    } else if (path == "/RXVInventory/System") {
        read_system(inv.system, attributes);
    } else if (path == "/RXVInventory/VXStatus") {
        parse_status_result(inv.status, attributes);
    } else if (path == "/RXVInventory/VXStatus/Message") {
        parse_message_id(inv.status.messages, attributes);
    }
}

}  // namespace

RXVInventory parse_inventory_events(xml::PullReader& reader, std::string* broken_at) {
    if (broken_at != nullptr) broken_at->clear();
    RXVInventory inv;
    // Starts true, where the execution record starts false; a VXStatus element can still change it
    // through parse_status_result.
    inv.status.result = true;
    std::string path;
    for (;;) {
        xml::Event event = reader.next();
        switch (event.kind) {
            case xml::EventKind::StartElement:
                path += "/" + event.name;
                start_element(inv, path, event.attributes);
                break;
            case xml::EventKind::Text:
                // Every message's text lands on the first message (as stored
                // inventories expect).
                if (path == "/RXVInventory/VXStatus/Message" && !inv.status.messages.empty()) {
                    // Later messages' text replaces earlier text on that first message; text
                    // before any Message is dropped.
                    inv.status.messages.front().text = event.text;
                }
                break;
            case xml::EventKind::Whitespace:
                break;
            case xml::EventKind::CData:
                // CDATA content is not kept; only an empty debug line is logged.
                log_debug("");
                break;
            case xml::EventKind::EndElement:
                xml::pop_element(path, event.name);
                // The document ends with its root element, whatever its name;
                // an element named like a root inside it is like any other.
                if (reader.root_complete()) return inv;
                break;
            case xml::EventKind::EndDocument:
                log_debug("default() --");
                // Input ending before the root closes still returns the partial record, with the
                // break recorded when the caller asked for it.
                if (broken_at != nullptr) *broken_at = xml::break_before_root_end(reader, event);
                return inv;
            case xml::EventKind::Error:
                log_debug("Error: " + event.text);
                if (broken_at != nullptr) *broken_at = xml::break_before_root_end(reader, event);
                return inv;
            default:
                // Any other event kind is skipped after logging.
                log_debug("default() --");
                break;
        }
    }
}

LoadResult<InventoryDocument> read_inventory_document(const std::string& path) {
    using Result = LoadResult<InventoryDocument>;
    // Read before the update, to decide on it: a run that is ending gives the
    // reading up, from the file's first block to libxml2's last.
    const auto stopped = [] {
        log_debug(std::string("Failed to read inventory: ") + kRunEnding);
        return Result::broken(kRunEnding, BreakKind::Stopped);
    };
    std::error_code error;
    // read_head returns no bytes on failure and sets error; operation_canceled becomes the same
    // Stopped break as in read_inventory_bytes, and any other error is a plain failure.
    std::optional<std::string> bytes = textfile::read_head(path, error, true);
    if (!bytes) {
        if (error == std::errc::operation_canceled) return stopped();
        log_debug("Failed to read inventory " + error.message());
        return Result::failure(error);
    }
    return read_inventory_bytes(std::move(*bytes));
}

LoadResult<InventoryDocument> read_inventory_bytes(std::string bytes) {
    using Result = LoadResult<InventoryDocument>;
    // Read before the update, to decide on it: a run that is ending gives the
    // reading up, whether the bytes came from a file or from the installer.
    const auto stopped = [] {
        log_debug(std::string("Failed to read inventory: ") + kRunEnding);
        return Result::broken(kRunEnding, BreakKind::Stopped);
    };
    // Checked before any work, so bytes handed over after the run began ending are not read at
    // all.
    if (run_ending()) return stopped();
    std::error_code error;
    // The document the installer wrote, as it wrote it: bytes that are not
    // UTF-8, or past the bound, may follow its root's end but never stand in it.
    const textfile::ReadablePart part = textfile::readable_utf8_part(bytes, true);
    // readable_utf8_part, given true as its second argument, can itself stop because the run is
    // ending.
    if (part.stop == textfile::ReadablePart::Stop::RunEnding) return stopped();
    if (part.stop != textfile::ReadablePart::Stop::End) {
        const std::optional<std::size_t> extent =
            xml::root_element_extent(std::string_view(bytes).substr(0, part.length), true);
        // When no extent is found and the run is ending, the result is Stopped rather than a
        // content failure.
        if (!extent && run_ending()) return stopped();
        if (!extent) {
            // Stopping at the bound without a complete root is a failure with file_too_large, not
            // a broken document.
            if (part.stop == textfile::ReadablePart::Stop::Bound) {
                error = std::make_error_code(std::errc::file_too_large);
                log_debug("Failed to read inventory " + error.message());
                return Result::failure(error);
            }
            // Otherwise the break is placed at the first byte that is not UTF-8.
            std::string where = textfile::not_valid_at(bytes, part.length, "UTF-8");
            log_debug("Error: " + where);
            return Result::broken(std::move(where));
        }
        bytes.resize(*extent);
    }
    if (run_ending()) return stopped();
    // The reader gets this copy after get_sebrand_details, while the returned document keeps
    // `bytes`, cut to the root but otherwise as received.
    std::string text = bytes;
    library_side().get_sebrand_details(text);
    xml::PullReader reader(text, xml::PullReader::Encoding::Utf8Text, xml::PullReader::Extent::Root,
                           xml::PullReader::Stop::WhenTheRunEnds);
    std::string broken_at;
    RXVInventory inventory = parse_inventory_events(reader, &broken_at);
    // A status or a device list cut short says nothing about the system.
    if (!broken_at.empty()) return Result::broken(std::move(broken_at), reader.break_kind());
    return Result::success(InventoryDocument{std::move(inventory), std::move(bytes)});
}

LoadResult<RXVInventory> parse_inventory_xml(const std::string& path) {
    LoadResult<InventoryDocument> read = read_inventory_document(path);
    // Success moves only the record out and drops the kept bytes; broken and failed results carry
    // their position, kind or error across unchanged.
    if (read) return LoadResult<RXVInventory>::success(std::move(read->record));
    if (read.is_broken())
        return LoadResult<RXVInventory>::broken(read.broken_at(), read.break_kind());
    return LoadResult<RXVInventory>::failure(read.error());
}

}  // namespace quon
