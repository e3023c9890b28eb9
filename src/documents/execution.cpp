/*
 * Reads the execution result document into RXVExecution and writes result files. parse_update_xml
 * pulls events from an xml::PullReader and keeps the slash-joined path of open elements. It hands
 * each start tag to start_element and each text to character_data, and these choose what to fill
 * by comparing that path with fixed strings. load_update_text tries the bytes as UTF-8 first and,
 * when the first event already fails, as UTF-16 chosen by byte-order mark, then picks which
 * failure to report. write_output_xml writes through pathwalk and logs what it wrote.
 */
#include "documents/execution.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/logger.h"
#include "core/utility.h"
#include "documents/number_text.h"
#include "documents/text_files.h"
#include "pathwalk/write_document.h"

namespace quon {
namespace {

using Attributes = std::vector<xml::Attribute>;

// Every attribute is tested against every name rather than stopping at the first match, so a
// repeated attribute leaves its last value.
ExecutionDevice read_device(const Attributes& attributes) {
    ExecutionDevice d;
    for (const auto& a : attributes) {
        if (a.name == "vendorID") d.vendor_id = a.value;
        if (a.name == "deviceID") d.device_id = a.value;
        if (a.name == "subDeviceID") d.subdevice_id = a.value;
        if (a.name == "subVendorID") d.subvendor_id = a.value;
        if (a.name == "display") d.display = a.value;
        if (a.name == "componentID") d.component_id = numtext::int_or_zero<std::int16_t>(a.value);
        if (a.name == "enum") d.enum_value = a.value;
    }
    return d;
}

void read_application(ExecutionDevice& d, const Attributes& attributes) {
    for (const auto& a : attributes) {
        if (a.name == "componentType") d.component_type = a.value;
        if (a.name == "version") d.version = a.value;
        if (a.name == "display") d.application_display = a.value;
    }
}

constexpr std::string_view kDevice = "/RXVExecution/Device";
constexpr std::string_view kDeviceStatus = "/RXVExecution/Device/Application/VXStatus";
constexpr std::string_view kDeviceMessage = "/RXVExecution/Device/Application/VXStatus/Message";
constexpr std::string_view kRootStatus = "/RXVExecution/VXStatus";
constexpr std::string_view kRootMessage = "/RXVExecution/VXStatus/Message";

void start_element(RXVExecution& ex, const std::string& path, const Attributes& attributes) {
    // Taken before any push_back: Application, Package, status and message elements belong to the
    // most recent Device, and before the first Device they are ignored.
    ExecutionDevice* last = ex.devices.empty() ? nullptr : &ex.devices.back();
    if (path == "/RXVExecution") {
        for (const auto& a : attributes) {
            if (a.name == "lang") ex.lang = a.value;
        }
    } else if (path == kDevice) {
        ex.devices.push_back(read_device(attributes));
    } else if (path == "/RXVExecution/Device/Application") {
        if (last != nullptr) read_application(*last, attributes);
    } else if (path == "/RXVExecution/Device/Application/Package") {
        if (last == nullptr) return;
        for (const auto& a : attributes) {
            if (a.name == "version") last->package_version = a.value;
        }
    } else if (path == kDeviceStatus) {
        if (last != nullptr) parse_status_result(last->status, attributes);
    } else if (path == kDeviceMessage) {
        if (last != nullptr) parse_message_id(last->status.messages, attributes);
    } else if (path == kRootStatus) {
        parse_status_result(ex.status, attributes);
    } else if (path == kRootMessage) {
        parse_message_id(ex.status.messages, attributes);
    }
}

void character_data(RXVExecution& ex, const std::string& path, const std::string& text) {
    if (path == kDeviceMessage) {
        // Text goes to the last message of the last device, and text that arrives before any
        // Message start tag is dropped; each Text event replaces the text rather than appending to
        // it.
        if (!ex.devices.empty() && !ex.devices.back().status.messages.empty()) {
            ex.devices.back().status.messages.back().text = text;
        }
    } else if (path == kRootMessage) {
        if (!ex.status.messages.empty()) ex.status.messages.back().text = text;
    } else if (path == "/RXVExecution/RebootRequired") {
        // Assigned on every RebootRequired text, so the last one decides; "true" or " 1" give
        // false.
        ex.reboot_required = text == "1";
    }
}

}  // namespace

RXVExecution parse_update_xml(xml::PullReader& reader, std::string* broken_at) {
    if (broken_at != nullptr) broken_at->clear();
    RXVExecution ex;
    // Holds the open elements as "/RXVExecution/Device/..."; start tags append "/name" and end
    // tags remove it again through pop_element.
    std::string path;
    for (;;) {
        xml::Event event = reader.next();
        switch (event.kind) {
            case xml::EventKind::StartElement:
                path += "/" + event.name;
                start_element(ex, path, event.attributes);
                break;
            case xml::EventKind::Text:
                character_data(ex, path, event.text);
                break;
            case xml::EventKind::EndElement:
                xml::pop_element(path, event.name);
                // The document ends with its root element: an RXVExecution
                // inside it is an element like any other.
                if (reader.root_complete()) return ex;
                break;
            case xml::EventKind::EndDocument:
                // Reaching the end of the input before the root closes is a break, reported
                // through break_before_root_end; the partly filled record is still returned.
                if (broken_at != nullptr) *broken_at = xml::break_before_root_end(reader, event);
                return ex;
            case xml::EventKind::Error:
                // Unlike the end of the document, a syntax error is also printed and flushed to
                // standard output before the same break is recorded.
                std::printf("Error: %s\n", event.text.c_str());
                std::fflush(stdout);
                if (broken_at != nullptr) *broken_at = xml::break_before_root_end(reader, event);
                return ex;
            default:
                break;
        }
    }
}

LoadResult<RXVExecution> load_update_text(const std::string& bytes) {
    using Result = LoadResult<RXVExecution>;
    using Stop = textfile::ReadablePart::Stop;
    const auto too_large = [] {
        return Result::failure(std::make_error_code(std::errc::file_too_large));
    };
    // Read as UTF-8 up to the first byte that is not, and within the bound:
    // a document whose root ends there is whole, whatever follows it.
    const textfile::ReadablePart part = textfile::readable_utf8_part(bytes);
    // part.length counts the leading bytes that are valid UTF-8 within the bound; part.stop tells
    // whether reading stopped at the end, at the bound or at a byte that is not UTF-8.
    std::string_view utf8 = std::string_view(bytes).substr(0, part.length);
    const auto unreadable_utf8 = [&] {
        return part.stop == Stop::Bound
                   ? too_large()
                   : Result::broken(textfile::not_valid_at(bytes, part.length, "UTF-8"));
    };
    bool whole_utf8 = part.stop == Stop::End;
    if (!whole_utf8) {
        // Example: a complete root followed by stray non-UTF-8 bytes stops with NotUtf8, but
        // root_element_extent finds the root's end inside the readable prefix, so the text is cut
        // there and counts as whole.
        if (const std::optional<std::size_t> extent = xml::root_element_extent(utf8)) {
            utf8 = utf8.substr(0, *extent);
            whole_utf8 = true;
        }
    }
    std::string utf8_break;
    BreakKind utf8_kind = BreakKind::Broken;
    {
        xml::PullReader reader(utf8, xml::PullReader::Encoding::Utf8Text);
        // Only the first event decides whether the bytes are UTF-8 XML; once it succeeds, no
        // UTF-16 reading is tried, whatever breaks later.
        xml::Event first = reader.next();
        if (first.kind != xml::EventKind::Error) {
            // Begun as UTF-8 but not whole before the bound or a byte that is not.
            if (!whole_utf8) return unreadable_utf8();
            RXVExecution ex = parse_update_xml(reader, &utf8_break);
            // A status cut short is no outcome: never a success, never read on.
            if (!utf8_break.empty())
                return Result::broken(std::move(utf8_break), reader.break_kind());
            return Result::success(std::move(ex));
        }
        // Remembers the UTF-8 failure for the final choice: the first invalid byte's position when
        // reading stopped at one, otherwise the reader's own error text and kind.
        if (part.stop == Stop::NotUtf8) {
            utf8_break = textfile::not_valid_at(bytes, part.length, "UTF-8");
        } else {
            utf8_break = std::move(first.text);
            utf8_kind = reader.break_kind();
        }
    }
    // Not UTF-8 XML from its first event on: the same bytes read as UTF-16.
    const bool over_bound = bytes.size() > textfile::kMaxDocumentBytes;
    const textfile::StrictDecoding decoded = textfile::decode_by_byte_order_mark_strictly(
        std::string_view(bytes).substr(0, textfile::kMaxDocumentBytes));
    std::string_view utf16 = decoded.text;
    // Whole only when within the bound and the decoder did not stop early; otherwise, as for
    // UTF-8, a root that closes inside the decoded prefix makes it whole.
    bool whole_utf16 = !over_bound && !decoded.stopped;
    if (!whole_utf16) {
        if (const std::optional<std::size_t> extent = xml::root_element_extent(utf16)) {
            utf16 = utf16.substr(0, *extent);
            whole_utf16 = true;
        }
    }
    std::string utf16_break;
    BreakKind utf16_kind = BreakKind::Broken;
    if (whole_utf16) {
        xml::PullReader reader(utf16, xml::PullReader::Encoding::Utf8Text);
        RXVExecution ex = parse_update_xml(reader, &utf16_break);
        if (utf16_break.empty()) return Result::success(std::move(ex));
        utf16_kind = reader.break_kind();
    }
    // Say where the reading that the file's own mark chose broke.
    const std::string_view head = std::string_view(bytes).substr(0, 2);
    // Without a UTF-16 byte-order mark in the first two bytes, the UTF-8 failure is reported, or
    // too large when the UTF-8 reading also hit the bound on oversized input.
    const bool utf16_marked = head == "\xFF\xFE" || head == "\xFE\xFF";
    if (!utf16_marked && !utf8_break.empty()) {
        if (over_bound && part.stop == Stop::Bound) return too_large();
        return Result::broken(std::move(utf8_break), utf8_kind);
    }
    if (!whole_utf16) {
        // Here the UTF-16 reading never completed a root: too large when the input passed the
        // bound, else broken at the end of what was decoded, named with the decoded encoding.
        if (over_bound) return too_large();
        return Result::broken(
            textfile::not_valid_at(decoded.text, decoded.text.size(), decoded.encoding));
    }
    return Result::broken(std::move(utf16_break), utf16_kind);
}

std::string write_output_xml(std::string_view text, const std::string& path) {
    // Installers ran there: whatever they left at the name (a link, a hard
    // link, a FIFO, a device) is replaced, never written through.
    pathwalk::WriteFailure failed = pathwalk::WriteFailure::None;
    std::string cause = pathwalk::write_document_named(path, text, 0666, &failed);
    // One that could not be made is not said here; one made is, written or not.
    if (failed == pathwalk::WriteFailure::Making) return cause;
    QLOG(LogKind::DebugLog, "The Output file is: " + path);
    QLOG(LogKind::DebugLog, "The message string is: ");
    // Only textfile::logged_prefix of the text goes to the log, not the whole document.
    QLOG(LogKind::DebugLog, textfile::logged_prefix(text));
    if (failed == pathwalk::WriteFailure::Writing)
        QLOG(LogKind::DebugLog, "Write to Output.xml file failed");
    return cause;
}

}  // namespace quon
