/*
 * Loads the package descriptor package.xml and the text of PIEInfo.txt, either from the ZIP
 * archive appended to the package file (release builds) or from the current directory.
 * parse_package_xml picks the source, gets a Descriptor (record plus failure text) and then reads
 * PIEInfo.txt from the same source through populate_pieinfo_struct. Archive members come through
 * read_archive_member under the documents' byte bound. Descriptor bytes from either source meet in
 * parse_descriptor_bytes, which decodes, logs and parses them. A descriptor that cannot be read or
 * breaks yields the default record, with a failure text where a cause is known, and PIEInfo yields
 * an empty text on any failure.
 */
#include "documents/selfextractable_controller.h"

#include <span>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/utility.h"
#include "documents/package_descriptor.h"
#include "documents/text_files.h"
#include "extractor/package_hashes.h"
#include "extractor/zip_reader.h"

namespace quon {
namespace {

void log_debug(const std::string& text) { QLOG(LogKind::DebugLog, text); }

// outcome starts as ArchiveError, so the return after a failed archive open needs no assignment.
// data holds bytes only when the outcome is Read.
struct MemberRead {
    enum class Outcome { Read, ArchiveError, MemberMissing, ReadError, TooLarge, SymbolicLink };
    Outcome outcome = Outcome::ArchiveError;
    std::string error_text;
    std::string data;
};

// Reads one member of the archive appended to the file behind `fd`, in
// blocks of 8 KiB. The one place that knows the ZIP reader. A member above
// `limit` bytes is not read, nor is a symbolic link (its target's name is no
// content of the package, and extraction refuses it as well).
MemberRead read_archive_member(int fd, std::string_view name, std::size_t limit) {
    MemberRead result;
    auto archive = zip::Archive::open(fd);
    if (!archive) {
        result.error_text = archive.error().text();
        return result;
    }
    auto member = archive->open_member(name);
    if (!member) {
        // Only a name the archive does not hold is missing: a member there
        // that cannot be opened (encrypted, a method the reader lacks, its
        // header damaged) is said by its cause, as extraction says it.
        result.outcome = member.error().kind == zip::ZipErrorKind::FileNotFound
                             ? MemberRead::Outcome::MemberMissing
                             : MemberRead::Outcome::ReadError;
        result.error_text = member.error().text();
        return result;
    }
    // The symlink check comes before any read, so no byte of the link is collected.
    if (member->entry().is_symlink()) {
        result.outcome = MemberRead::Outcome::SymbolicLink;
        return result;
    }
    // Frees the collected bytes and marks the result TooLarge.
    auto too_large = [&] {
        result.outcome = MemberRead::Outcome::TooLarge;
        result.data.clear();
        result.data.shrink_to_fit();
        return result;
    };
    // The declared size is checked first so an oversized member is refused without decompressing
    // it.
    if (member->entry().uncompressed_size > limit) return too_large();
    char buffer[8192];
    bool over_limit = false;
    // Each block is checked against the room left. Since data never exceeds limit, limit - size
    // cannot wrap: with limit 10, data 8 and a block of 4, 4 > 2 sets over_limit. over_limit is
    // tested before error, so the empty ZipError returned here is reported as TooLarge rather than
    // as a read error.
    auto error = zip::for_each_block(*member, std::span<char>(buffer, sizeof buffer),
                                     [&](const char* data, std::size_t size) {
                                         // Never trust the declared size alone.
                                         if (size > limit - result.data.size()) {
                                             over_limit = true;
                                             return std::optional<zip::ZipError>(zip::ZipError{});
                                         }
                                         result.data.append(data, size);
                                         return std::optional<zip::ZipError>();
                                     });
    if (over_limit) return too_large();
    // Bytes read before the error are discarded.
    if (error) {
        result.outcome = MemberRead::Outcome::ReadError;
        result.error_text = error->text();
        result.data.clear();
        return result;
    }
    result.outcome = MemberRead::Outcome::Read;
    return result;
}

struct Descriptor {
    SoftwareComponent package;
    std::string failure;  // SelfExtractableController::package_xml_failure
};

// The archive's error text is escaped before it goes into the failure text.
std::string unreadable_archive(const std::string& error_text) {
    return "The package's archive cannot be read: " + escape_outside_text(error_text);
}

std::string too_large_text() {
    return "The package's package.xml is larger than " +
           std::to_string(textfile::kMaxDocumentBytes) + " bytes";
}

// Steps shared by both sources once the member's bytes are in hand: the text
// goes to the logger, then through the branding refresh into the parser.
Descriptor parse_descriptor_bytes(const std::optional<std::string>& bytes,
                                  std::string unread_because) {
    // Absent bytes mean the caller already knows the cause, which passes through as
    // unread_because. Bytes that fail to decode replace it with the UTF-16 message.
    std::optional<std::string> text;
    if (bytes) {
        text = decode_package_xml_bytes(*bytes);
        if (!text) unread_because = "The package's package.xml is not UTF-16 text";
    }
    if (!text) {
        log_debug("parse_package_xml() - Failed to parse package xml");
        // The default record goes with the cause; nothing is parsed.
        return {{}, std::move(unread_because)};
    }
    // The support log gets the descriptor's text, but never an unbounded copy.
    set_package_xml_text(textfile::logged_prefix(*text));
    std::string broken_at;
    // Broken is the kind used unless the parser sets another.
    BreakKind kind = BreakKind::Broken;
    Descriptor descriptor{update_brand_details(*text, &broken_at, &kind), {}};
    // A non-empty broken_at means the document broke before its root element ended.
    if (!broken_at.empty()) {
        log_debug("parse_package_xml() - Failed to parse package xml");
        // What was read of it would decide applicability on what is missing.
        descriptor.package = {};
        // Saved without its mark, the document's first character was taken for
        // one: that is the cause, not where the rest then broke.
        descriptor.failure = package_xml_lost_a_character_to_the_mark(*bytes)
                                 ? "The package's package.xml has no byte-order mark"
                                 : "The package's package.xml " +
                                       describe_break(kind, escape_outside_text(broken_at));
        return descriptor;
    }
    // On success failure stays empty and the record is the parsed one.
    log_debug("parse_package_xml() - Successully read package.xml");
    return descriptor;
}

void log_descriptor_too_large() {
    log_debug("parse_package_xml() - package.xml is larger than " +
              std::to_string(textfile::kMaxDocumentBytes) + " bytes");
}

Descriptor descriptor_from_archive() {
    log_debug("parse_package_xml() - Build mode is release.");
    PackageFileLock lock;
    // When the package file cannot be opened, both the record and the failure text are empty.
    if (lock.descriptor() == -1) {
        log_debug("parse_package_xml() - End");
        return {};
    }
    log_debug("parse_package_xml() - File open success. File Path: " + lock.path());
    MemberRead member =
        read_archive_member(lock.descriptor(), "package.xml", textfile::kMaxDocumentBytes);
    switch (member.outcome) {
        case MemberRead::Outcome::ArchiveError:
            log_debug("parse_package_xml() - ZipArchive error: " + member.error_text);
            log_debug("parse_package_xml() - Buffered Reader failed to open file");
            return {{}, unreadable_archive(member.error_text)};
        case MemberRead::Outcome::MemberMissing:
            log_debug("parse_package_xml() - Filed to read package.xml from ziparchive");
            // Nothing could be judged by a descriptor that is not there.
            return {{}, "The package holds no package.xml"};
        case MemberRead::Outcome::SymbolicLink:
            log_debug("parse_package_xml() - Filed to read package.xml from ziparchive");
            return {{}, "The package's package.xml cannot be read: symbolic link refused"};
        // Oversized and unreadable members go through parse_descriptor_bytes with no bytes, so
        // they log the common parse-failure line and carry their own cause. The three cases above
        // return directly without that line.
        case MemberRead::Outcome::TooLarge:
            log_descriptor_too_large();
            return parse_descriptor_bytes(std::nullopt, too_large_text());
        case MemberRead::Outcome::ReadError:
            log_debug("parse_package_xml() - ZipArchive error: " +
                      escape_outside_text(member.error_text));
            return parse_descriptor_bytes(std::nullopt, unreadable_archive(member.error_text));
        case MemberRead::Outcome::Read:
            break;
    }
    return parse_descriptor_bytes(member.data, {});
}

Descriptor descriptor_from_current_directory() {
    log_debug("parse_package_xml() - Build mode is not release");
    std::string dir = get_current_dir();
    // The current directory also becomes the temporary directory path.
    set_temp_dir_path(dir);
    std::string path = join_path(dir, "package.xml");
    log_debug("parse_package_xml() - Package.xml path is: " + path);
    std::error_code error;
    auto bytes = textfile::read_all(path, error, /*keep_partial=*/true);
    if (!bytes && error == std::errc::file_too_large) {
        log_descriptor_too_large();
        return parse_descriptor_bytes(std::nullopt, too_large_text());
    }
    // When the file cannot be opened, the default record comes back with no failure text, as with
    // the archive source.
    if (!bytes) {
        log_debug("parse_package_xml() - Failed to open package.xml");
        if (error.category() == textfile::document_category())
            log_debug("parse_package_xml() - package.xml " + error.message());
        return {};
    }
    // A read error after the open is a descriptor that cannot be parsed.
    if (error) {
        // A read that failed after the open is refused as a whole, not parsed from its partial
        // bytes.
        return parse_descriptor_bytes(
            std::nullopt, "The package's package.xml cannot be read: " + error.message());
    }
    return parse_descriptor_bytes(bytes, {});
}

// Absent bytes, or bytes that are not valid UTF-8, give an empty text.
std::string pieinfo_content(std::optional<std::string> bytes) {
    if (!bytes || !is_valid_utf8(*bytes)) {
        log_debug("populate_pieinfo_struct() - Failed to read PIEInfo.txt content");
        return {};
    }
    log_debug("populate_pieinfo_struct() - Successfully read PIEInfo.txt");
    return std::move(*bytes);
}

std::string pieinfo_from_archive() {
    log_debug("populate_pieinfo_struct() - Build mode is release.");
    PackageFileLock lock;
    // A package file that cannot be opened gives an empty text without a failure line.
    if (lock.descriptor() == -1) return {};
    log_debug("populate_pieinfo_struct() - File open success. File Path: " + lock.path());
    MemberRead member =
        read_archive_member(lock.descriptor(), "PIEInfo.txt", textfile::kMaxDocumentBytes);
    switch (member.outcome) {
        case MemberRead::Outcome::ArchiveError:
            log_debug("populate_pieinfo_struct() - ZipArchive error: " + member.error_text);
            log_debug("populate_pieinfo_struct() - Buffered Reader failed to open file");
            return {};
        case MemberRead::Outcome::MemberMissing:
            log_debug("populate_pieinfo_struct() - Failed to read PIEInfo.txt from ziparchive");
            return {};
        case MemberRead::Outcome::ReadError:
            log_debug("populate_pieinfo_struct() - ZipArchive error: " +
                      escape_outside_text(member.error_text));
            return pieinfo_content(std::nullopt);
        // An oversized or symbolic-link member gives an empty text through the common failure
        // line.
        case MemberRead::Outcome::TooLarge:
        case MemberRead::Outcome::SymbolicLink:
            return pieinfo_content(std::nullopt);
        case MemberRead::Outcome::Read:
            break;
    }
    return pieinfo_content(std::move(member.data));
}

std::string pieinfo_from_current_directory() {
    log_debug("populate_pieinfo_struct() - Build mode is not release");
    std::string path = join_path(get_current_dir(), "PIEInfo.txt");
    log_debug("populate_pieinfo_struct() - PIEInfo.txt path is: " + path);
    std::error_code error;
    auto bytes = textfile::read_all(path, error, /*keep_partial=*/true);
    if (!bytes) {
        log_debug("populate_pieinfo_struct() - Failed to open PIEInfo.txt");
        return {};
    }
    // A partial read is discarded, so it counts as unreadable.
    if (error) bytes.reset();
    return pieinfo_content(std::move(bytes));
}

PackageInfoSource build_source() {
    return is_release_build() ? PackageInfoSource::Archive : PackageInfoSource::CurrentDirectory;
}

}  // namespace

SelfExtractableController parse_package_xml() { return parse_package_xml(build_source()); }

// Each source function opens its own PackageFileLock, so in archive mode the package file is
// opened once for the descriptor and once for PIEInfo.txt. The descriptor's "End" line is logged
// before PIEInfo is read.
SelfExtractableController parse_package_xml(PackageInfoSource source) {
    log_debug("parse_package_xml() - Begin");
    SelfExtractableController controller;
    Descriptor descriptor = source == PackageInfoSource::Archive
                                ? descriptor_from_archive()
                                : descriptor_from_current_directory();
    controller.package = std::move(descriptor.package);
    controller.package_xml_failure = std::move(descriptor.failure);
    log_debug("parse_package_xml() - End");
    controller.pie_info = populate_pieinfo_struct(source);
    return controller;
}

std::string populate_pieinfo_struct() { return populate_pieinfo_struct(build_source()); }

std::string populate_pieinfo_struct(PackageInfoSource source) {
    log_debug("populate_pieinfo_struct() - Begin");
    std::string text = source == PackageInfoSource::Archive ? pieinfo_from_archive()
                                                            : pieinfo_from_current_directory();
    log_debug("populate_pieinfo_struct() - End");
    return text;
}

}  // namespace quon
