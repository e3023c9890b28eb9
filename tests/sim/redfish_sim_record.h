// What redfish-sim writes about each request: one JSON object per line, in the
// record file that tests read while the service runs.
//
//   {"method":"POST","path":"/redfish/v1/UpdateService/upload","query":"",
//    "remote_addr":"127.0.0.1","headers":[["Content-Type","..."],...],
//    "body":"...","length":N,"sha256":"..."          (other bodies)
//    "parts":[{"name":"...","filename":"...","content_type":"...",
//              "length":N,"sha256":"...","text":"..."},...]   (multipart bodies)
//    "status":200,"outcome":"answered"}
//
// "headers" come sorted by name (case-insensitively), repeated names in
// arrival order. "body" is present for text bodies up to 64 KiB, "text" for the first 4 KiB of
// text parts; "status" is 0 when no answer was sent ("outcome" "dropped" for a
// scripted drop, "silent" for a request held unanswered, "down" while the
// service plays dead); "trickling" is an answer whose body was still coming
// when the line was written.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon::sim {

inline constexpr std::size_t kBodyTextLimit = 64 * 1024;
inline constexpr std::size_t kPartTextLimit = 4 * 1024;

// SHA-256 over data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* data, std::size_t length);
    // Lower-case hex; the object is spent afterwards.
    std::string hex();

  private:
    EVP_MD_CTX* ctx_;
};

// Valid UTF-8 without NUL bytes. With `cut`, an incomplete sequence at the very
// end (text cut at a byte limit) is tolerated.
bool is_text(const std::string& bytes, bool cut = false);
// `bytes` with every byte that is not part of valid UTF-8 replaced by '?'.
std::string to_utf8(const std::string& bytes);

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::uint64_t length = 0;
    std::string sha256;
    std::optional<std::string> text;
};

// Collects one part's content as it arrives.
class PartCollector {
  public:
    void start(std::string name, std::string filename, std::string content_type);
    void add(const char* data, std::size_t length);
    RecordedPart finish();
    bool started() const { return started_; }

  private:
    bool started_ = false;
    RecordedPart part_;
    std::string head_;
    std::optional<Sha256> hash_;
};

// Collects a plain body as it arrives: its head for the record, its length and hash.
class BodyCollector {
  public:
    BodyCollector() { hash_.emplace(); }
    void add(const char* data, std::size_t length);
    std::uint64_t length() const { return length_; }
    // The text for the record, when the body is text and short enough.
    std::optional<std::string> text() const;
    std::string sha256() { return hash_->hex(); }

  private:
    std::string head_;
    std::uint64_t length_ = 0;
    std::optional<Sha256> hash_;
};

struct RecordEntry {
    std::string method;
    std::string path;
    std::string query;
    std::string remote_addr;
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_body = false;
    std::optional<std::string> body_text;
    std::uint64_t body_length = 0;
    std::string body_sha256;
    std::optional<std::vector<RecordedPart>> parts;
    int status = 0;
    std::string outcome;
};

// Appends entries to the record file: each line goes out in one write(2) on an
// O_APPEND descriptor, so that a reader never sees a part of a line it could
// take for a whole one, and nothing sits in a buffer.
class RecordWriter {
  public:
    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    bool open(const std::string& path);
    void write(const RecordEntry& entry);

  private:
    std::mutex mutex_;
    int fd_ = -1;
};

std::string to_json_line(const RecordEntry& entry);

}  // namespace quon::sim
