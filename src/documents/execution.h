// The execution result document (root RXVExecution) that the package's
// execution installer writes (update.xml), and the writer of result files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/load_result.h"
#include "documents/package_update_elements.h"
#include "documents/xml_pull_reader.h"

namespace quon {

struct ExecutionDevice {
    VXStatus status;                  // Application/VXStatus and its messages
    std::string package_version;      // Application/Package/@version
    std::string component_type;       // Application/@componentType
    std::string version;              // Application/@version
    std::string application_display;  // Application/@display
    std::string vendor_id;            // the four PCI identities as written
    std::string device_id;
    std::string subdevice_id;
    std::string subvendor_id;
    std::string display;
    std::string enum_value;  // enum
    std::int16_t component_id = 0;
    bool operator==(const ExecutionDevice&) const = default;
};

struct RXVExecution {
    std::vector<ExecutionDevice> devices;
    VXStatus status;  // result false until a result attribute says "true"
    std::string lang;
    bool reboot_required = false;  // RebootRequired data exactly "1"
    bool operator==(const RXVExecution&) const = default;
};

// Loads a document's bytes held in memory as UTF-8, or, when that does not
// begin as well-formed XML, as UTF-16 by its byte-order mark. Fails as broken
// when the document breaks, ends or holds a sequence its encoding does not
// allow before its root element is complete, and as too large
// (std::errc::file_too_large) when its root does not end within its first
// textfile::kMaxDocumentBytes bytes. What follows a complete root element is
// not read.
LoadResult<RXVExecution> load_update_text(const std::string& bytes);

// Reads an execution document from the reader's events. A syntax error is
// printed on standard output ("Error: " + text). `broken_at`, when given,
// receives where the document broke before its root element ended, or empty.
RXVExecution parse_update_xml(xml::PullReader& reader, std::string* broken_at = nullptr);

// Writes `text` as the document `path` (0666 before the umask), beside its
// name and renamed over it (pathwalk::write_document_named): never through
// what stands there. Returns the cause when it could not be written whole,
// closed or renamed; empty when it was written.
std::string write_output_xml(std::string_view text, const std::string& path);

}  // namespace quon
