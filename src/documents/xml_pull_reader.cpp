#include "documents/xml_pull_reader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace quon::xml {
namespace {

std::string text_of(const xmlChar* s) {
    return s != nullptr ? reinterpret_cast<const char*>(s) : "";
}

// One byte at a time: the reader then never holds a finished node back when the
// next byte is a syntax error. Linear, about a microsecond per byte.
constexpr std::size_t kFeedBlock = 1;

// Where only the end of the root matters, not the nodes before an error:
// blocks as large as libxml2 asks for, many times faster.
constexpr std::size_t kFastFeedBlock = std::size_t{1} << 16;

void ignore_generic_error(void*, const char*, ...) {}

// libxml2 sends the errors it cannot tie to a parser (encoding, memory) to its
// per-thread generic handler, which prints to stderr by default. Silence it
// while the reader works and put back whatever the thread had before.
class QuietGenericErrors {
  public:
    QuietGenericErrors() : saved_(xmlGenericError), saved_context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
    }
    ~QuietGenericErrors() { xmlSetGenericErrorFunc(saved_context_, saved_); }
    QuietGenericErrors(const QuietGenericErrors&) = delete;
    QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

  private:
    xmlGenericErrorFunc saved_;
    void* saved_context_;
};

void init_libxml2() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

struct PullReader::State {
    std::string document;
    std::size_t offset = 0;  // how much of it libxml2 has been given
    std::size_t feed_block = kFeedBlock;
    xmlTextReaderPtr reader = nullptr;
    std::deque<Event> queued;
    bool started = false;
    bool done = false;
    Event final_event;
    std::string fatal_error;  // the first error that stopped the parser
    std::string last_error;
    std::size_t skipped = 0;  // a byte-order mark before what libxml2 is given
    std::size_t depth = 0;    // elements open in what has been delivered
    bool root_complete = false;
    // The parser had closed the root element when its first fatal error came:
    // the error is in text after the document.
    bool fatal_after_root = false;
    // How many bytes of the document lie before the end of its root element
    // (and any white space after it), once it is complete.
    std::size_t root_end = 0;

    // libxml2's reader may hold the root's end back when it meets the error
    // right after it (behind white space); its parser knows whether it passed
    // it. Only "extra content" is text after the root: a start tag cut short
    // also leaves a root node made and closed by the error.
    static bool parser_closed_root(const xmlError& error) {
        if (error.domain != XML_FROM_PARSER || error.code != XML_ERR_DOCUMENT_END ||
            error.ctxt == nullptr)
            return false;
        const auto* ctxt = static_cast<const xmlParserCtxt*>(error.ctxt);
        return ctxt->nameNr == 0 && ctxt->myDoc != nullptr &&
               xmlDocGetRootElement(ctxt->myDoc) != nullptr;
    }

    // libxml2's count of the bytes it has parsed, in the document as given.
    std::size_t consumed(long count) const {
        return skipped + (count > 0 ? static_cast<std::size_t>(count) : 0);
    }

    // libxml2's reader drops every node of the block in which the parser
    // failed. Handing it the document in small pieces keeps the nodes before
    // a syntax error, which the lenient readers are asked to return.
    static int feed(void* arg, char* buffer, int length) {
        auto* self = static_cast<State*>(arg);
        std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(length), self->feed_block,
                                               self->document.size() - self->offset});
        std::memcpy(buffer, self->document.data() + self->offset, n);
        self->offset += n;
        return static_cast<int>(n);
    }

    static void on_error(void* arg, xmlErrorPtr error) {
        auto* self = static_cast<State*>(arg);
        if (error == nullptr || error->level < XML_ERR_ERROR) return;
        std::string message = text_of(reinterpret_cast<const xmlChar*>(error->message));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        std::string formatted = "line " + std::to_string(error->line) + ", column " +
                                std::to_string(error->int2) + ": " + message;
        if (error->level == XML_ERR_FATAL && self->fatal_error.empty()) {
            self->fatal_error = formatted;
            self->fatal_after_root = parser_closed_root(*error);
            if (self->fatal_after_root)
                self->root_end =
                    self->consumed(xmlByteConsumed(static_cast<xmlParserCtxtPtr>(error->ctxt)));
        }
        self->last_error = std::move(formatted);
    }

    Event finish(EventKind kind, std::string text = {}) {
        done = true;
        final_event = Event{kind, {}, std::move(text), {}};
        return final_event;
    }

    Event error_event() {
        std::string text = !fatal_error.empty()  ? fatal_error
                           : !last_error.empty() ? last_error
                                                 : std::string("malformed document");
        return finish(EventKind::Error, std::move(text));
    }

    // Advances libxml2 by one node. False at the end of the document or on an
    // error, which have then been recorded as the final event.
    bool advance() {
        if (reader == nullptr) {
            error_event();
            return false;
        }
        int rc = xmlTextReaderRead(reader);
        if (rc == 1) return true;
        if (rc == 0) {
            finish(EventKind::EndDocument);
        } else {
            error_event();
        }
        return false;
    }

    // Queues the events of the node libxml2 is on.
    void queue_current() {
        Event event;
        switch (xmlTextReaderNodeType(reader)) {
            case XML_READER_TYPE_ELEMENT: {
                event.kind = EventKind::StartElement;
                event.name = text_of(xmlTextReaderConstLocalName(reader));
                bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
                while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
                    // Namespace declarations are not attributes of the element.
                    if (xmlTextReaderIsNamespaceDecl(reader) == 1) continue;
                    event.attributes.push_back(
                        Attribute{text_of(xmlTextReaderConstLocalName(reader)),
                                  text_of(xmlTextReaderConstValue(reader))});
                }
                xmlTextReaderMoveToElement(reader);
                std::string name = event.name;
                queued.push_back(std::move(event));
                // libxml2 gives no end event for <Element/>; the readers'
                // element paths depend on one.
                if (empty) queued.push_back(Event{EventKind::EndElement, std::move(name), {}, {}});
                return;
            }
            case XML_READER_TYPE_END_ELEMENT:
                event.kind = EventKind::EndElement;
                event.name = text_of(xmlTextReaderConstLocalName(reader));
                break;
            case XML_READER_TYPE_TEXT:
                event.kind = EventKind::Text;
                event.text = text_of(xmlTextReaderConstValue(reader));
                break;
            case XML_READER_TYPE_CDATA:
                event.kind = EventKind::CData;
                event.text = text_of(xmlTextReaderConstValue(reader));
                break;
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                event.kind = EventKind::Whitespace;
                event.text = text_of(xmlTextReaderConstValue(reader));
                break;
            case XML_READER_TYPE_COMMENT:
                event.kind = EventKind::Comment;
                event.text = text_of(xmlTextReaderConstValue(reader));
                break;
            case XML_READER_TYPE_PROCESSING_INSTRUCTION:
                event.kind = EventKind::ProcessingInstruction;
                event.name = text_of(xmlTextReaderConstLocalName(reader));
                event.text = text_of(xmlTextReaderConstValue(reader));
                break;
            default:
                event.kind = EventKind::Other;
                event.name = text_of(xmlTextReaderConstName(reader));
                break;
        }
        queued.push_back(std::move(event));
    }
};

PullReader::PullReader(std::string_view document, Encoding encoding) : state_(new State) {
    init_libxml2();
    // libxml2 takes text forced to UTF-8 that begins with its byte-order mark
    // for an empty document; the mark is no part of the text.
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    if (encoding == Encoding::Utf8Text && document.starts_with(kUtf8Mark)) {
        document.remove_prefix(kUtf8Mark.size());
        state_->skipped = kUtf8Mark.size();
    }
    state_->document.assign(document.data(), document.size());

    // No network, no DTD loading, no entity substitution, no validation: the
    // documents come from installers and archives and are read as they are.
    int options = XML_PARSE_NONET;
    const char* forced_encoding = nullptr;
    if (encoding == Encoding::Utf8Text) {
        // The caller decoded the text already; package.xml still says
        // encoding="UTF-16" in its declaration.
        options |= XML_PARSE_IGNORE_ENC;
        forced_encoding = "UTF-8";
    }
    QuietGenericErrors quiet;
    state_->reader =
        xmlReaderForIO(&State::feed, nullptr, state_.get(), nullptr, forced_encoding, options);
    if (state_->reader != nullptr) {
        xmlTextReaderSetStructuredErrorHandler(state_->reader, &State::on_error, state_.get());
    }
}

PullReader::~PullReader() {
    if (state_->reader != nullptr) {
        QuietGenericErrors quiet;
        xmlFreeTextReader(state_->reader);
    }
}

Event PullReader::next() {
    Event event = next_event();
    if (event.kind == EventKind::StartElement) {
        ++state_->depth;
    } else if (event.kind == EventKind::EndElement && state_->depth > 0) {
        if (--state_->depth == 0) {
            state_->root_complete = true;
            // The root's end is the last node libxml2 made (an empty root's
            // start and end are one node).
            if (state_->reader != nullptr)
                state_->root_end = state_->consumed(xmlTextReaderByteConsumed(state_->reader));
        }
    }
    return event;
}

bool PullReader::root_complete() const {
    const State& s = *state_;
    return s.root_complete ||
           (s.done && s.final_event.kind == EventKind::Error && s.fatal_after_root);
}

std::size_t PullReader::root_end() const {
    return root_complete() ? std::min(state_->root_end, state_->skipped + state_->document.size())
                           : 0;
}

Event PullReader::next_event() {
    State& s = *state_;
    if (!s.queued.empty()) {
        Event event = std::move(s.queued.front());
        s.queued.pop_front();
        return event;
    }
    if (s.done) return s.final_event;

    QuietGenericErrors quiet;
    if (!s.started) {
        s.started = true;
        if (!s.advance()) return s.final_event;
        s.queue_current();
        return Event{EventKind::StartDocument, {}, {}, {}};
    }
    if (!s.advance()) return s.final_event;
    s.queue_current();
    Event event = std::move(s.queued.front());
    s.queued.pop_front();
    return event;
}

std::string break_before_root_end(const PullReader& reader, const Event& last) {
    if (reader.root_complete()) return {};
    if (last.kind == EventKind::Error) return last.text;
    if (last.kind == EventKind::EndDocument) return "the document ends before its root element";
    return {};
}

std::optional<std::size_t> root_element_extent(std::string_view text) {
    PullReader reader(text, PullReader::Encoding::Utf8Text);
    // A root end that libxml2 drops with the block of an error after it is
    // still known from the error (text after a closed root).
    reader.state_->feed_block = kFastFeedBlock;
    for (;;) {
        const EventKind kind = reader.next().kind;
        if (reader.root_complete()) {
            // libxml2 may count what it took in past the root's end: never
            // end inside a character.
            std::size_t end = reader.root_end();
            while (end > 0 && end < text.size() &&
                   (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
            return end;
        }
        if (kind == EventKind::EndDocument || kind == EventKind::Error) return std::nullopt;
    }
}

void pop_element(std::string& path, std::string_view name) {
    const std::size_t tail = name.size() + 1;
    if (path.size() >= tail && path[path.size() - tail] == '/' &&
        std::string_view(path).substr(path.size() - name.size()) == name) {
        path.resize(path.size() - tail);
    } else {
        path.clear();
    }
}

}  // namespace quon::xml
