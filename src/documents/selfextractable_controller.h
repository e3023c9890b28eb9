// The controller record of a run, and its first step: reading package.xml and
// PIEInfo.txt (straight from the appended archive in a release build, from the
// current directory otherwise).
#pragma once

#include <string>
#include <vector>

#include "documents/package_update_elements.h"

namespace quon {

struct SelfExtractableController {
    std::vector<std::string> payload_files;  // set by move_payload_dir
    std::string extraction_dir;              // set by pre_install_check
    SoftwareComponent package;               // the default record when unreadable
    std::string pie_info;                    // PIEInfo.txt; empty when unreadable
    bool pre_install_done = false;
    // Why package.xml could not be read whole (the archive or the member
    // unreadable, the text not UTF-16, the document cut short or broken), in
    // one line for the console; empty when it was read, or is missing. Such a
    // package is damaged, and the run's steps stop on it (pre_install_check).
    std::string package_xml_failure;
};

// Where package.xml and PIEInfo.txt are read from: the archive appended to the
// running file (PACKAGE_FILE) in a release build, the current directory otherwise.
enum class PackageInfoSource { Archive, CurrentDirectory };

// Builds the controller record with package.xml and PIEInfo.txt. Never fails.
SelfExtractableController parse_package_xml();
SelfExtractableController parse_package_xml(PackageInfoSource source);

// The content of PIEInfo.txt; empty on any failure.
std::string populate_pieinfo_struct();
std::string populate_pieinfo_struct(PackageInfoSource source);

}  // namespace quon
