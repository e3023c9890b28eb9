#include "documents/package_descriptor.h"

#include "core/logger.h"
#include "documents/text_files.h"
#include "libside/library_side.h"

namespace quon {
namespace {

SoftwareComponent parse_descriptor_text(const std::string& text, std::string* broken_at,
                                        BreakKind* kind,
                                        xml::PullReader::Stop stop = xml::PullReader::Stop::Never) {
    xml::PullReader reader(text, xml::PullReader::Encoding::Utf8Text, xml::PullReader::Extent::Root,
                           stop);
    SoftwareComponent package = parse_software_component(reader, broken_at);
    if (kind != nullptr) *kind = reader.break_kind();
    return package;
}

}  // namespace

std::optional<std::string> decode_package_xml_bytes(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    const bool big = first == 0xFE && second == 0xFF;
    // A UTF-8 document would decode into other characters and break at its
    // first one, said as a broken document instead of text of another kind.
    const bool marked = big || (first == 0xFF && second == 0xFE);
    if (!marked && bytes.find('\0') == std::string_view::npos) return std::nullopt;
    auto order = big ? textfile::ByteOrder::Big : textfile::ByteOrder::Little;
    return textfile::utf16_to_utf8(bytes.substr(2), order, false);
}

bool package_xml_lost_a_character_to_the_mark(std::string_view bytes) {
    if (bytes.size() < 2) return false;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    if ((first == 0xFE && second == 0xFF) || (first == 0xFF && second == 0xFE)) return false;
    // Read as the mark would be, little-endian: XML's white space is ASCII.
    return second != 0 || (first != ' ' && first != '\t' && first != '\n' && first != '\r');
}

LoadResult<SoftwareComponent> load_package_xml(const std::string& path) {
    std::error_code error;
    auto bytes = textfile::read_all(path, error);
    if (!bytes) return LoadResult<SoftwareComponent>::failure(error);
    auto text = decode_package_xml_bytes(*bytes);
    if (!text) {
        return LoadResult<SoftwareComponent>::failure(
            std::make_error_code(std::errc::illegal_byte_sequence));
    }
    // The refresh fills the branding record and may rewrite the maker's names.
    library_side().get_sebrand_details(*text);
    std::string broken_at;
    BreakKind kind = BreakKind::Broken;
    SoftwareComponent package = parse_descriptor_text(*text, &broken_at, &kind);
    // Part of a descriptor would decide applicability on what is missing.
    if (!broken_at.empty())
        return LoadResult<SoftwareComponent>::broken(std::move(broken_at), kind);
    return LoadResult<SoftwareComponent>::success(std::move(package));
}

SoftwareComponent update_brand_details(const std::string& text, std::string* broken_at,
                                       BreakKind* kind) {
    std::string copy = text;
    QLOG(LogKind::DebugLog, " update_brand_details start");
    library_side().get_sebrand_details(copy);
    QLOG(LogKind::DebugLog, " update_brand_details end");
    // The run's first step: a run that is ending gives the reading up.
    return parse_descriptor_text(copy, broken_at, kind, xml::PullReader::Stop::WhenTheRunEnds);
}

}  // namespace quon
