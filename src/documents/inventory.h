// The inventory document (root RXVInventory) that the package's inventory
// installer writes (inv.xml), and that the inventory step completes into
// vx_inv.xml.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "documents/load_result.h"
#include "documents/package_update_elements.h"
#include "documents/xml_pull_reader.h"

namespace quon {

struct InventorySystem {
    std::string system_id;       // systemID
    std::string display;         // display
    std::string system_id_type;  // systemIDType
    std::string service_tag;     // serviceTag
    std::string name;            // name
    std::string context;         // context
    bool operator==(const InventorySystem&) const = default;
};

struct InventoryDevice {
    std::vector<Display> displays;  // lang only; the text stays empty
    // From the Application child.
    std::string component_type;
    std::string version;  // the installed version
    std::string application_display;
    std::string subcomponent_id;
    std::string application_context;
    bool impacts_tpm_measurements = false;
    // From the Device element.
    std::string display;
    std::string vendor_id;  // the four PCI identities normalised by parse_hex_id
    std::string device_id;
    std::string subdevice_id;
    std::string subvendor_id;
    std::string acpi_id;
    std::string pnp_id;
    std::string pnp_product_id;
    std::string unique_identifier;
    std::string fqdd;        // FQDD
    std::string enum_value;  // enum
    std::string context;
    std::string component_category;
    std::uint64_t component_id = 0;
    std::int32_t bus = 0;
    std::int32_t device = 0;
    std::int32_t function = 0;
    std::int32_t component_instance = 0;
    bool operator==(const InventoryDevice&) const = default;
};

// The default record (status result false) is what callers use when a file
// cannot be read; a document that was read starts with status result true.
struct RXVInventory {
    std::vector<OperatingSystem> operating_systems;
    InventorySystem system;
    std::vector<InventoryDevice> devices;
    VXStatus status;
    std::string lang;
    std::string schema_version;
    std::string time_stamp;
    std::string inventory_collector_version;
    std::string inventory_collector_name;
    bool operator==(const RXVInventory&) const = default;
};

// Reads the inventory file at `path` (relative to the current directory),
// refreshing the branding record with its text first. Fails when the file
// cannot be read ("Failed to read inventory " + error in the debug log), and
// as broken when the document breaks, ends or holds a byte that is not UTF-8
// before its root element is complete; what follows a complete root element
// is not read.
LoadResult<RXVInventory> parse_inventory_xml(const std::string& path);

// An inventory as read from its file: the record, and the document's bytes as
// written, through the end of its root element when more followed it.
struct InventoryDocument {
    RXVInventory record;
    std::string text;
};

// parse_inventory_xml with the document's bytes. Only the first
// textfile::kMaxDocumentBytes bytes are read: a document whose root element
// does not end within them fails as too large (std::errc::file_too_large),
// and one whose root does not end before a byte that is not UTF-8 is broken
// there. The inventory is read before the update, to decide on it: a run
// that is ending gives the reading up (broken, BreakKind::Stopped).
LoadResult<InventoryDocument> read_inventory_document(const std::string& path);

// read_inventory_document for bytes already read (at most
// textfile::kMaxDocumentBytes + 1 of them tell a document from one too
// large): the installer's output the run holds, or a file read through
// checks of its own. The same bound, breaks and stop checks.
LoadResult<InventoryDocument> read_inventory_bytes(std::string bytes);

// Reads an inventory from the reader's events (the part after the branding
// refresh): what was recognised up to the end of the root element or the
// first syntax error. `broken_at`, when given, receives where the document
// broke before its root element ended, or empty.
RXVInventory parse_inventory_events(xml::PullReader& reader, std::string* broken_at = nullptr);

}  // namespace quon
