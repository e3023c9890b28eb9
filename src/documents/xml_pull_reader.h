// A pull reader over one XML document held in memory, on libxml2's
// xmlTextReader. It reports the events the document readers work on:
// element starts with local names and attributes, element ends (also for a
// self-closing element, which libxml2 reports only as a start), character
// data, CDATA sections, white space, comments, processing instructions, the
// end of the document, and a syntax error with its position.
//
// Hardened for documents that come from installers and archives: no network,
// no external entities or DTDs are loaded, no entity is substituted in
// content, and libxml2 never prints anything. A lexical scan finds where the
// root element ends before libxml2 sees a byte: libxml2 is given the document
// through that end and nothing after it, in blocks, and never a construct
// beyond the reader's limits below (libxml2's own limits, or its cost, would
// otherwise decide). A run that is ending may stop the reading before it
// begins, during the scan and between blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document_break.h"

namespace quon::xml {

// The reader's limits. libxml2 refuses elements nested deeper than 257 and
// text, names and constructs of about 10 MB, each with a message that reads
// like a broken document; it checks the attributes of one start tag against
// each other, at a cost that grows with the square of their number. These
// bounds lie within libxml2's and keep any document within its byte bound
// quick to read: a document beyond one is refused as exceeding it.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxAttributes = 256;  // in one start tag
inline constexpr std::size_t kMaxNameBytes = 50000;
// One tag, comment, processing instruction, CDATA section, document type
// declaration, or run of character data.
inline constexpr std::size_t kMaxConstructBytes = std::size_t{8} << 20;

enum class EventKind {
    StartDocument,  // always the first event of a document that begins well formed
    StartElement,
    EndElement,
    Text,        // ordinary character data (predefined entities resolved)
    CData,       // a CDATA section
    Whitespace,  // character data made only of white space
    Comment,
    ProcessingInstruction,
    Other,  // document type declaration, an unexpanded entity reference
    EndDocument,
    Error,  // `text` holds the position and message; no event follows
};

struct Attribute {
    std::string name;  // local name, without namespace prefix
    std::string value;
};

struct Event {
    EventKind kind = EventKind::EndDocument;
    std::string name;  // local name for StartElement and EndElement
    std::string text;  // content for Text, CData, Whitespace, Comment; message for Error
    std::vector<Attribute> attributes;  // StartElement only, in document order
};

class PullReader {
  public:
    enum class Encoding {
        // The bytes are UTF-8 text already decoded by the caller; an
        // encoding declared in the document (UTF-16 for package.xml) is ignored.
        Utf8Text,
        // The bytes are a file's content; the encoding is detected from the
        // byte-order mark and the declaration.
        Detect,
    };

    enum class Extent {
        // The document ends where its root element ends: nothing after that
        // end is given to libxml2, and EndDocument follows the root's end.
        Root,
        // The whole text is parsed: what follows the root must be white
        // space, comments or processing instructions.
        Whole,
    };

    enum class Stop {
        // Read to the end whatever comes: the documents that the steps after
        // an update read to report and finish it.
        Never,
        // A run that is ending gives the reading up: before it begins, within
        // a block's worth of the scan, or between two blocks of the feed (an
        // Error event, BreakKind::Stopped).
        WhenTheRunEnds,
    };

    explicit PullReader(std::string_view document, Encoding encoding = Encoding::Utf8Text,
                        Extent extent = Extent::Root, Stop stop = Stop::Never);
    ~PullReader();
    PullReader(const PullReader&) = delete;
    PullReader& operator=(const PullReader&) = delete;

    // The next event. After EndDocument or Error every call returns the same
    // kind again, so a reader loop always ends.
    Event next();

    // True once the end of the document's root element has been delivered:
    // the document is whole, whatever text may follow it.
    bool root_complete() const;

    // Once the root is complete: how many bytes of the document, from its
    // start, hold it; 0 before.
    std::size_t root_end() const;

    // After an Error event, or an EndDocument before the root was complete:
    // what the document is (cut short, broken, beyond a limit, or not read
    // because the run is ending).
    BreakKind break_kind() const;

    // How far into the document libxml2 has been given bytes.
    std::size_t bytes_given() const;

    // The reading's work, counted: the units the scan for the root's end
    // looked at, the bytes given to libxml2 (every pass), and the pairs of
    // attributes within each start tag given, which libxml2 compares with
    // each other. Linear in the document's size for every document.
    std::uint64_t counted_work() const;

  private:
    Event next_event();

    struct State;
    std::unique_ptr<State> state_;
};

// How many bytes of `text` (UTF-8) hold a document whose root element ends
// within it, what may follow it aside; nullopt when its root does not end
// within it. A lexical scan, linear in the text: whether the document is
// well formed up to there is the reader's to say. With `stop_when_run_ends`,
// a run that is ending ends the scan as the reader's does (nullopt).
std::optional<std::size_t> root_element_extent(std::string_view text,
                                               bool stop_when_run_ends = false);

// The readers track where they are as an element path "/a/b/c". Removes
// "/" + name from its end at the element's end; a path that does not end so
// cannot be trusted any more and is emptied.
void pop_element(std::string& path, std::string_view name);

// Where a document broke before its root element was complete: the Error
// event's text (line, column and message), or a fixed text for a document
// that ended without one. Empty while the document is whole, or when the
// reader stopped for another reason. reader.break_kind() says what it is.
std::string break_before_root_end(const PullReader& reader, const Event& last);

}  // namespace quon::xml
