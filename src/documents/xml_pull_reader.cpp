#include "documents/xml_pull_reader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/run_stop.h"

namespace quon::xml {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::string text_of(const xmlChar* s) {
    return s != nullptr ? reinterpret_cast<const char*>(s) : "";
}

// libxml2 takes the document in blocks of this size; the run's stop is
// looked at before each.
constexpr std::size_t kFeedBlock = std::size_t{1} << 16;

// libxml2's reader drops the nodes of the block in which its parser failed.
// After a failure the document is read again, and this much before the
// failure one byte at a time, so that every node before it is delivered.
constexpr std::size_t kSlowZone = std::size_t{8} << 10;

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

// How the scan reads the text: bytes (UTF-8 and the other encodings whose
// markup characters are ASCII bytes), or UTF-16 code units. A text in
// another form is not scanned: libxml2 is given all of it.
enum class Units { Bytes, Utf16Little, Utf16Big, Unknown };

Units units_of(std::string_view bytes, PullReader::Encoding encoding) {
    if (encoding == PullReader::Encoding::Utf8Text) return Units::Bytes;
    auto byte = [&](std::size_t i) {
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u;
    };
    if (byte(0) == 0 && byte(1) == 0) return Units::Unknown;                 // UCS-4
    if (byte(0) == 0xFF && byte(1) == 0xFE && byte(2) == 0 && byte(3) == 0)  // UCS-4
        return Units::Unknown;
    if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == '<' && byte(1) == 0))
        return Units::Utf16Little;
    if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0 && byte(1) == '<'))
        return Units::Utf16Big;
    return Units::Bytes;
}

// What a lexical scan learns of a document before libxml2 reads it.
struct Scan {
    std::size_t root_end = kNone;  // bytes through the root's end
    std::size_t limit_at = kNone;  // where the first construct over a limit begins
    std::string limit_what;        // which limit
    bool stopped = false;          // the run is ending: the scan gave up
    std::uint64_t steps = 0;       // units the scan looked at
    // The pairs of attributes within each start tag the scan passed, which
    // libxml2 compares with each other.
    std::uint64_t attribute_pairs = 0;
};

// How many units the scan looks at between two looks at the run's stop, as
// the feed takes a block between two.
constexpr std::uint64_t kScanStepsPerLook = kFeedBlock;

// Finds the end of the root element by the markup alone (tags, comments,
// processing instructions, CDATA sections, document type declarations and
// quoted attribute values), and the first construct before it that exceeds
// the reader's limits. Linear in the text.
class Scanner {
  public:
    Scanner(std::string_view text, Units units, bool stoppable = false)
        : stoppable_(stoppable),
          text_(text),
          width_(units == Units::Bytes ? 1 : 2),
          big_(units == Units::Utf16Big),
          // A UTF-16 unit is at most three bytes of UTF-8, as libxml2 holds it.
          bytes_per_unit_(units == Units::Bytes ? 1 : 3),
          n_(text.size() / width_) {}

    Scan run() {
        Scan scan = scan_all();
        scan.steps = steps_;
        scan.stopped = stopped_;
        if (stopped_) scan.root_end = scan.limit_at = kNone;
        return scan;
    }

    // "line L, column C" of a unit.
    std::string position(std::size_t unit) const {
        std::size_t line = 1, column = 1;
        for (std::size_t k = 0; k < unit && k < n_; ++k) {
            if (at(k) == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

  private:
    Scan scan_all() {
        Scan scan;
        std::size_t depth = 0;
        bool root_started = false;
        std::size_t i = 0;
        while (i < n_) {
            if (ending()) return scan;
            if (at(i) != '<') {
                const std::size_t j = find(i, '<');
                if (over(scan, i, j - i, "a run of character data longer than")) return scan;
                i = j;
                continue;
            }
            std::size_t end = kNone;  // the unit after the construct
            if (starts(i, "<?")) {
                end = after(i + 2, "?>");
                if (over(scan, i, (end == kNone ? n_ : end) - i,
                         "a processing instruction longer than"))
                    return scan;
            } else if (starts(i, "<!--")) {
                end = after(i + 4, "-->");
                if (over(scan, i, (end == kNone ? n_ : end) - i, "a comment longer than"))
                    return scan;
            } else if (starts(i, "<![CDATA[")) {
                end = after(i + 9, "]]>");
                if (over(scan, i, (end == kNone ? n_ : end) - i, "a CDATA section longer than"))
                    return scan;
            } else if (starts(i, "<!")) {
                end = declaration_end(i + 2);
                if (over(scan, i, (end == kNone ? n_ : end) - i,
                         "a document type declaration longer than"))
                    return scan;
            } else if (starts(i, "</")) {
                const std::size_t close = find(i + 2, '>');
                // Through its ">", which a tag that ends at the text's end still lacks.
                if (over(scan, i, close + 1 - i, "a tag longer than")) return scan;
                // The name runs to the first blank: white space may stand before ">".
                std::size_t name_end = i + 2;
                while (name_end < close && !ending() && !is_space(at(name_end))) ++name_end;
                if (name_end - i - 2 > kMaxNameBytes / bytes_per_unit_) {
                    limit(scan, i,
                          "a name longer than " + std::to_string(kMaxNameBytes) + " bytes");
                    return scan;
                }
                if (close == n_) return scan;
                end = close + 1;
                if (depth > 0 && --depth == 0 && root_started) {
                    scan.root_end = end * width_;
                    return scan;
                }
            } else {
                bool empty = false;
                end = start_tag_end(scan, i, empty);
                if (end == kNone) return scan;
                if (empty) {
                    if (depth == 0) {
                        scan.root_end = end * width_;
                        return scan;
                    }
                } else {
                    if (++depth > kMaxDepth) {
                        limit(scan, i,
                              "elements nested more than " + std::to_string(kMaxDepth) + " deep");
                        return scan;
                    }
                    root_started = true;
                }
            }
            if (end == kNone) return scan;
            i = end;
        }
        return scan;
    }

    // Whether the run is ending, looked at once per kScanStepsPerLook units
    // (and before the first) when the scan is to stop: the scan then gives up.
    bool ending() {
        if (!stoppable_ || steps_ < next_look_) return stopped_;
        next_look_ = steps_ + kScanStepsPerLook;
        stopped_ = run_ending();
        return stopped_;
    }

    std::uint32_t at(std::size_t i) const {
        ++steps_;
        if (width_ == 1) return static_cast<unsigned char>(text_[i]);
        const auto a = static_cast<unsigned char>(text_[2 * i]);
        const auto b = static_cast<unsigned char>(text_[2 * i + 1]);
        return big_ ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
    }

    // The first unit `c` at or after `from`, or n_ (also when the run is
    // ending: the stop is looked at between parts of a long search).
    std::size_t find(std::size_t from, char c) {
        while (from < n_) {
            if (ending()) return n_;
            const std::size_t part_end = std::min<std::size_t>(n_, from + kScanStepsPerLook);
            if (width_ == 1) {
                const std::size_t k = text_.substr(0, part_end).find(c, from);
                steps_ += (k == std::string_view::npos ? part_end : k) - from;
                if (k != std::string_view::npos) return k;
            } else {
                while (from < part_end && at(from) != static_cast<unsigned char>(c)) ++from;
                if (from < part_end) return from;
            }
            from = part_end;
        }
        return n_;
    }

    bool starts(std::size_t i, std::string_view s) const {
        if (i + s.size() > n_) return false;
        for (std::size_t k = 0; k < s.size(); ++k)
            if (at(i + k) != static_cast<unsigned char>(s[k])) return false;
        return true;
    }

    // The unit after the first `s` at or after `from`, or kNone.
    std::size_t after(std::size_t from, std::string_view s) {
        for (std::size_t k = find(from, s[0]); k < n_; k = find(k + 1, s[0]))
            if (starts(k, s)) return k + s.size();
        return kNone;
    }

    static bool is_space(std::uint32_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // The unit after a declaration's closing ">" (an internal subset, its
    // quoted literals, comments and processing instructions skipped), or kNone.
    std::size_t declaration_end(std::size_t k) {
        bool subset = false;
        while (k < n_) {
            if (ending()) return kNone;
            const std::uint32_t c = at(k);
            if (c == '"' || c == '\'') {
                const std::size_t close = find(k + 1, static_cast<char>(c));
                if (close == n_) return kNone;
                k = close + 1;
            } else if (subset && starts(k, "<!--")) {
                k = after(k + 4, "-->");
                if (k == kNone) return kNone;
            } else if (subset && starts(k, "<?")) {
                k = after(k + 2, "?>");
                if (k == kNone) return kNone;
            } else {
                if (c == '[') subset = true;
                if (c == ']') subset = false;
                if (c == '>' && !subset) return k + 1;
                ++k;
            }
        }
        return kNone;
    }

    // The unit after a start tag's ">", or kNone when it does not end within
    // the text or exceeds a limit (then noted in `scan`). Every attribute has
    // one quoted value: the opening quotes count them.
    std::size_t start_tag_end(Scan& scan, std::size_t i, bool& empty) {
        const std::size_t max_units = kMaxConstructBytes / bytes_per_unit_;
        const std::size_t max_name = kMaxNameBytes / bytes_per_unit_;
        std::size_t attributes = 0;
        std::size_t name_run = 0;
        std::size_t k = i + 1;
        for (; k < n_; ++k) {
            if (ending()) return kNone;
            // The tag through this unit: a tag of exactly the limit is taken.
            if (k + 1 - i > max_units) {
                over(scan, i, k + 1 - i, "a tag longer than");
                return kNone;
            }
            const std::uint32_t c = at(k);
            if (c == '>') break;
            if (c == '"' || c == '\'') {
                if (++attributes > kMaxAttributes) {
                    limit(scan, i,
                          "an element with more than " + std::to_string(kMaxAttributes) +
                              " attributes");
                    return kNone;
                }
                const std::size_t close = find(k + 1, static_cast<char>(c));
                if (close + 1 - i > max_units) {
                    over(scan, i, close + 1 - i, "a tag longer than");
                    return kNone;
                }
                if (close == n_) return kNone;
                k = close;
                name_run = 0;
            } else if (is_space(c) || c == '=' || c == '/') {
                name_run = 0;
            } else if (++name_run > max_name) {
                limit(scan, i, "a name longer than " + std::to_string(kMaxNameBytes) + " bytes");
                return kNone;
            }
        }
        if (k >= n_) return kNone;
        empty = at(k - 1) == '/';
        if (attributes > 1) scan.attribute_pairs += attributes * (attributes - 1) / 2;
        return k + 1;
    }

    bool over(Scan& scan, std::size_t start, std::size_t units, std::string_view what) {
        if (units * bytes_per_unit_ <= kMaxConstructBytes) return false;
        limit(scan, start, std::string(what) + " " + std::to_string(kMaxConstructBytes) + " bytes");
        return true;
    }

    void limit(Scan& scan, std::size_t unit, std::string what) {
        scan.limit_at = unit * width_;
        scan.limit_what = position(unit) + ": " + std::move(what);
    }

    bool stoppable_;
    bool stopped_ = false;
    std::uint64_t next_look_ = 0;
    mutable std::uint64_t steps_ = 0;
    std::string_view text_;
    std::size_t width_;
    bool big_;
    std::size_t bytes_per_unit_;
    std::size_t n_;
};

}  // namespace

struct PullReader::State {
    std::string document;
    Extent extent = Extent::Root;
    bool stoppable = false;
    Units units = Units::Bytes;
    Scan scan;
    std::size_t feed_end = 0;       // libxml2's input ends here
    bool cut_at_limit = false;      // ... because a construct there exceeds a limit
    std::size_t offset = 0;         // how much of it libxml2 has been given in this pass
    std::size_t slow_from = kNone;  // second pass: one byte at a time from here
    std::size_t given = 0;          // the furthest any pass has given
    xmlTextReaderPtr reader = nullptr;
    int options = 0;
    const char* forced_encoding = nullptr;
    std::deque<Event> queued;
    bool started = false;
    bool done = false;
    Event final_event;
    bool stopped = false;   // the run is ending: the scan or the feed gave up
    std::uint64_t fed = 0;  // bytes given to libxml2, every pass

    // The error that ended the first pass: its text and where the parser was.
    std::string fatal_error;
    std::size_t fatal_at = 0;
    int fatal_code = 0;
    bool fatal_at_end = false;
    std::string last_error;
    std::size_t last_at = 0;
    int last_code = 0;
    bool last_at_end = false;
    bool input_ended = false;  // in this pass, libxml2 was told its input ended
    bool second_pass = false;
    std::size_t reads = 0;       // nodes read in this pass
    std::size_t skip_reads = 0;  // nodes of the first pass, already delivered

    std::size_t skipped = 0;  // a byte-order mark before what libxml2 is given
    std::size_t depth = 0;    // elements open in what has been delivered
    bool root_complete = false;
    std::size_t root_end = 0;

    static int feed(void* arg, char* buffer, int length) {
        auto* self = static_cast<State*>(arg);
        if (self->offset >= self->feed_end) {
            // libxml2 has parsed every construct that was complete before it
            // is told the input ends: an error from here on is the end's.
            self->input_ended = true;
            return 0;
        }
        if (self->stoppable && run_ending()) {
            self->stopped = true;
            return -1;
        }
        std::size_t n = std::min<std::size_t>(
            {static_cast<std::size_t>(length), kFeedBlock, self->feed_end - self->offset});
        if (self->offset >= self->slow_from) {
            n = 1;
        } else if (self->slow_from != kNone) {
            n = std::min(n, self->slow_from - self->offset);
        }
        std::memcpy(buffer, self->document.data() + self->offset, n);
        self->offset += n;
        self->fed += n;
        self->given = std::max(self->given, self->offset);
        return static_cast<int>(n);
    }

    static void on_error(void* arg, xmlErrorPtr error) {
        auto* self = static_cast<State*>(arg);
        if (error == nullptr || error->level < XML_ERR_ERROR || self->second_pass) return;
        std::string message = text_of(reinterpret_cast<const xmlChar*>(error->message));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        std::string formatted = "line " + std::to_string(error->line) + ", column " +
                                std::to_string(error->int2) + ": " + message;
        // Where the parser stood (the second pass reads slowly up to there).
        std::size_t at = self->offset;
        if (error->domain == XML_FROM_PARSER && error->ctxt != nullptr) {
            const long consumed = xmlByteConsumed(static_cast<xmlParserCtxtPtr>(error->ctxt));
            if (consumed >= 0) at = static_cast<std::size_t>(consumed);
        }
        if (error->level == XML_ERR_FATAL && self->fatal_error.empty()) {
            self->fatal_error = formatted;
            self->fatal_at = at;
            self->fatal_code = error->code;
            self->fatal_at_end = self->input_ended;
        }
        self->last_error = std::move(formatted);
        self->last_at = at;
        self->last_code = error->code;
        self->last_at_end = self->input_ended;
    }

    bool have_error() const { return !fatal_error.empty() || !last_error.empty(); }
    std::size_t error_at() const { return !fatal_error.empty() ? fatal_at : last_at; }
    int error_code() const { return !fatal_error.empty() ? fatal_code : last_code; }

    // libxml2 failed only once told that its input ended (the text's end, or
    // where a construct beyond a limit begins): what it had was not yet
    // wrong, only unfinished.
    bool failed_at_input_end() const {
        return !have_error() || (!fatal_error.empty() ? fatal_at_end : last_at_end);
    }

    BreakKind kind() const {
        if (stopped) return BreakKind::Stopped;
        if (cut_at_limit && failed_at_input_end()) return BreakKind::OverLimit;
        if (scan.root_end == kNone && failed_at_input_end()) return BreakKind::CutShort;
        return BreakKind::Broken;
    }

    // Text after the root's end that libxml2 refused (a whole reading only).
    bool failed_after_root() const {
        return extent == Extent::Whole && scan.root_end != kNone && have_error() &&
               error_at() >= scan.root_end;
    }

    Event finish(EventKind kind, std::string text = {}) {
        done = true;
        final_event = Event{kind, {}, std::move(text), {}};
        return final_event;
    }

    Event error_event() {
        switch (kind()) {
            case BreakKind::Stopped:
                return finish(EventKind::Error, kRunEnding);
            case BreakKind::OverLimit:
                return finish(EventKind::Error, scan.limit_what);
            default:
                break;
        }
        std::string text = !fatal_error.empty()  ? fatal_error
                           : !last_error.empty() ? last_error
                                                 : std::string("malformed document");
        // libxml2 calls a document that ends inside its root "extra content".
        if (kind() == BreakKind::CutShort && error_code() == XML_ERR_DOCUMENT_END) {
            text = text.substr(0, text.find(": ")) + ": the document ends before its root element";
        }
        return finish(EventKind::Error, std::move(text));
    }

    bool open_reader() {
        if (reader != nullptr) xmlFreeTextReader(reader);
        offset = 0;
        reads = 0;
        input_ended = false;
        reader = xmlReaderForIO(&State::feed, nullptr, this, nullptr, forced_encoding, options);
        if (reader != nullptr)
            xmlTextReaderSetStructuredErrorHandler(reader, &State::on_error, this);
        return reader != nullptr;
    }

    // Reads the document again up to the first pass's failure, the last of it
    // one byte at a time, past the nodes the first pass delivered.
    bool start_second_pass() {
        second_pass = true;
        skip_reads = reads;
        const std::size_t at = std::min(error_at(), feed_end);
        slow_from = at > kSlowZone ? at - kSlowZone : 0;
        if (!open_reader()) return false;
        while (reads < skip_reads) {
            if (xmlTextReaderRead(reader) != 1) return false;
            ++reads;
        }
        return true;
    }

    // Advances libxml2 by one node. False at the end of the document or on an
    // error, which have then been recorded as the final event.
    bool advance() {
        if (reader == nullptr) {
            error_event();
            return false;
        }
        const int rc = xmlTextReaderRead(reader);
        if (rc == 1) {
            ++reads;
            return true;
        }
        if (rc == 0 && !have_error() && !stopped && !cut_at_limit) {
            finish(EventKind::EndDocument);
            return false;
        }
        if (have_error() && !second_pass && !stopped && start_second_pass()) return advance();
        error_event();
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

PullReader::PullReader(std::string_view document, Encoding encoding, Extent extent, Stop stop)
    : state_(new State) {
    init_libxml2();
    State& s = *state_;
    // libxml2 takes text forced to UTF-8 that begins with its byte-order mark
    // for an empty document; the mark is no part of the text.
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    if (encoding == Encoding::Utf8Text && document.starts_with(kUtf8Mark)) {
        document.remove_prefix(kUtf8Mark.size());
        s.skipped = kUtf8Mark.size();
    }
    s.extent = extent;
    s.stoppable = stop == Stop::WhenTheRunEnds;
    // A run that is ending reads nothing more: neither the copy nor the scan.
    if (s.stoppable && run_ending()) {
        s.stopped = true;
        return;
    }
    s.document.assign(document.data(), document.size());
    s.units = units_of(s.document, encoding);
    if (s.units != Units::Unknown) s.scan = Scanner(s.document, s.units, s.stoppable).run();
    if (s.scan.stopped) {
        s.stopped = true;
        return;
    }
    s.feed_end = s.document.size();
    if (extent == Extent::Root && s.scan.root_end != kNone) s.feed_end = s.scan.root_end;
    // A construct beyond a limit is never given to libxml2.
    if (s.scan.limit_at != kNone && s.scan.limit_at < s.feed_end) {
        s.feed_end = s.scan.limit_at;
        s.cut_at_limit = true;
    }

    // No network, no DTD loading, no entity substitution, no validation: the
    // documents come from installers and archives and are read as they are.
    s.options = XML_PARSE_NONET;
    if (encoding == Encoding::Utf8Text) {
        // The caller decoded the text already; package.xml still says
        // encoding="UTF-16" in its declaration.
        s.options |= XML_PARSE_IGNORE_ENC;
        s.forced_encoding = "UTF-8";
    }
    QuietGenericErrors quiet;
    s.open_reader();
}

PullReader::~PullReader() {
    if (state_->reader != nullptr) {
        QuietGenericErrors quiet;
        xmlFreeTextReader(state_->reader);
    }
}

Event PullReader::next() {
    State& s = *state_;
    // Nothing after the root's end is read.
    if (s.root_complete && s.extent == Extent::Root && s.queued.empty() && !s.done)
        return s.finish(EventKind::EndDocument);
    Event event = next_event();
    if (event.kind == EventKind::StartElement) {
        ++s.depth;
    } else if (event.kind == EventKind::EndElement && s.depth > 0) {
        if (--s.depth == 0) {
            s.root_complete = true;
            s.root_end =
                s.scan.root_end != kNone ? s.skipped + s.scan.root_end : s.skipped + s.offset;
        }
    }
    return event;
}

bool PullReader::root_complete() const {
    const State& s = *state_;
    return s.root_complete || (s.done && s.final_event.kind == EventKind::Error && !s.stopped &&
                               s.failed_after_root());
}

std::size_t PullReader::root_end() const {
    const State& s = *state_;
    if (!root_complete()) return 0;
    const std::size_t end = s.scan.root_end != kNone ? s.skipped + s.scan.root_end : s.root_end;
    return std::min(end, s.skipped + s.document.size());
}

BreakKind PullReader::break_kind() const { return state_->kind(); }

std::size_t PullReader::bytes_given() const { return state_->given; }

std::uint64_t PullReader::counted_work() const {
    const State& s = *state_;
    return s.scan.steps + s.fed + s.scan.attribute_pairs;
}

Event PullReader::next_event() {
    State& s = *state_;
    if (!s.queued.empty()) {
        Event event = std::move(s.queued.front());
        s.queued.pop_front();
        return event;
    }
    if (s.done) return s.final_event;

    // Stopped before libxml2 was given a byte: said as any stopped reading.
    if (s.stopped && s.reader == nullptr) return s.error_event();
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

std::optional<std::size_t> root_element_extent(std::string_view text, bool stop_when_run_ends) {
    std::size_t skipped = 0;
    if (text.starts_with("\xEF\xBB\xBF")) skipped = 3;
    const Scan scan = Scanner(text.substr(skipped), Units::Bytes, stop_when_run_ends).run();
    if (scan.root_end == kNone) return std::nullopt;
    return skipped + scan.root_end;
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
