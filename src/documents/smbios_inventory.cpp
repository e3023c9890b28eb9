/*
 * Reads smbios_inv.xml into an SMBIOSInventory. The bytes come from textfile::read_all, and a pull
 * reader walks their events while element_path tracks the open elements. Only the root
 * SMBIOSInventory element's attributes are bound to the struct's fields. Reading ends at the
 * root's end tag, at the document's end or at a reader error, and whatever was bound by then is
 * returned.
 */
#include "documents/smbios_inventory.h"

#include "core/logger.h"
#include "documents/attribute_binding.h"
#include "documents/text_files.h"
#include "documents/xml_pull_reader.h"

namespace quon {

// Any read_all failure is passed on, including file_too_large for a file above kMaxDocumentBytes.
// A file that opens always yields a record, even if it is empty.
LoadResult<SMBIOSInventory> parse_smbios_inventory(const std::string& path) {
    std::error_code error;
    auto bytes = textfile::read_all(path, error);
    if (!bytes) return LoadResult<SMBIOSInventory>::failure(error);
    return LoadResult<SMBIOSInventory>::success(parse_smbios_inventory_bytes(*bytes));
}

SMBIOSInventory parse_smbios_inventory_bytes(std::string_view bytes) {
    SMBIOSInventory inv;
    // The writer's declaration names the encoding; let the reader follow it.
    xml::PullReader reader(bytes, xml::PullReader::Encoding::Detect);
    std::string element_path;
    for (bool reading = true; reading;) {
        xml::Event event = reader.next();
        switch (event.kind) {
            case xml::EventKind::StartElement:
                // A nested element gives, say, "/SMBIOSInventory/Item", which is not the root, so
                // its attributes are only logged as an invalid node.
                element_path += "/" + event.name;
                if (element_path == "/SMBIOSInventory") {
                    binding::bind(event.attributes, {{"BiosVersion", &inv.bios_version},
                                                     {"SystemId", &inv.system_id},
                                                     {"ServiceTag", &inv.service_tag},
                                                     {"ProductName", &inv.product_name},
                                                     {"VendorName", &inv.vendor_name},
                                                     {"OEMName", &inv.oem_name}});
                } else {
                    QLOG(LogKind::DebugLog, "Invalid node");
                }
                break;
            case xml::EventKind::EndElement:
                xml::pop_element(element_path, event.name);
                // This matches by name alone, so anything after the root's end tag is never read.
                if (event.name == "SMBIOSInventory") reading = false;
                break;
            case xml::EventKind::CData:
                QLOG(LogKind::DebugLog, "");
                break;
            case xml::EventKind::Whitespace:
                break;
            case xml::EventKind::EndDocument:
                QLOG(LogKind::DebugLog, "default()");
                reading = false;
                break;
            case xml::EventKind::Error:
                // The fields bound before the error stay in the returned record.
                QLOG(LogKind::DebugLog, "Error: " + event.text);
                reading = false;
                break;
            default:
                QLOG(LogKind::DebugLog, "default()");
                break;
        }
    }
    return inv;
}

}  // namespace quon
