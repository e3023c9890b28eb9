// Unpacks the archive appended to the package file into a folder: the
// temporary extraction folder during an update, or the folder the user names
// with the extract command.
#pragma once

#include <cstdint>
#include <string>

#include "extractor/zip_reader.h"

namespace quon {

enum class ExtractResult : std::uint8_t {
    Success = 0,
    EexcPathFailed = 1,
    FailToOpenFile = 2,
    FailToOpenArchive = 3,
    NotADirectory = 4,
    FailToExtract = 5,
    FileNotFOund = 6,
};

// The cause an extraction, and the extract command's work after it, give
// when the run is ending.
inline constexpr char kExtractionStopped[] = "extraction stopped: the run is ending";

// "Success", "FailToExtract", ... as the log lines name the result.
const char* extract_result_name(ExtractResult result);
// The extract command's log text: "QAF extraction Successfull", ...
const char* extract_result_text(ExtractResult result);

// Extracts the package file's archive (through PACKAGE_FILE, held for the
// whole run) into an existing directory, which is not itself a symbolic link
// and is opened here once. Returns Success, EexcPathFailed, FailToOpenArchive,
// NotADirectory or FailToExtract; after a failure `why`, when given, says in
// one line which path failed and why (escaped, for the console).
ExtractResult extract_package(const std::string& destination, std::string* why = nullptr);
// The same into a folder opened before (inside_folder.h); `shown_as` is its
// path for the log lines and `why`.
ExtractResult extract_package(int folder, const std::string& shown_as, std::string* why = nullptr);

// Steps after the archive is open: extracts every member of `archive` into
// the opened `folder`. Nothing is ever written outside it: absolute,
// climbing, NUL-carrying and repeated names and symbolic links are refused,
// files are created exclusively without following links, and a member whose
// data fails its checks is removed again. A run that is ending stops it at
// the next member, whatever it is, or at the next block of the member being
// written (kExtractionStopped).
ExtractResult extract_archive_into(const zip::Archive& archive, int folder,
                                   const std::string& shown_as, std::string* why = nullptr);

// The member "Version.txt" (exact name), or the archive's not-found error.
zip::Expected<zip::MemberReader> open_version_txt(const zip::Archive& archive);

}  // namespace quon
