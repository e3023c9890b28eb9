/*
 * Turns each request the simulator handled into one JSON record line. BodyCollector and
 * PartCollector count and hash bytes as they arrive and keep a bounded head, which becomes the
 * recorded text only if it is valid UTF-8 without NUL. to_json_line builds the object with cJSON
 * and passes every string through to_utf8, so bad bytes show up as '?'. RecordWriter appends each
 * finished line under a mutex. Sha256 wraps an OpenSSL EVP digest; hex() finishes it, so each
 * collector's hash is read once.
 */
#include "redfish_sim_record.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace quon::sim {
namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when there is none. With `cut`,
// a sequence that runs past the end counts as valid up to the end.
std::size_t utf8_sequence(const std::string& s, std::size_t i, bool cut) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // Any byte below 0x80 counts, including NUL; is_text and to_utf8 reject NUL themselves.
    if (c < 0x80) return 1;
    std::size_t n;
    // Narrowing the second byte's range rules out overlong forms, surrogates and code points above
    // U+10FFFF. For example, "\xED\xA0\x80" has c=0xed, so hi=0x9f, and x=0xa0 fails.
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 only start overlong two-byte forms, so they fall to the else branch. So do
    // 0xf5 and above, and stray continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        // With cut, "\xE2\x82" at the last two bytes returns 2, which covers the rest of the
        // string.
        if (i + k >= s.size()) return cut ? s.size() - i : 0;
        const unsigned char x = b(i + k);
        if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xbf)) return 0;
    }
    return n;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

void add_string(cJSON* object, const char* key, const std::string& value) {
    cJSON_AddItemToObject(object, key, cJSON_CreateString(to_utf8(value).c_str()));
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::update(const char* data, std::size_t length) { EVP_DigestUpdate(ctx_, data, length); }
// SHA-256 gives 32 bytes here, so the result is 64 hex characters, high nibble first.
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

bool is_text(const std::string& bytes, bool cut) {
    for (std::size_t i = 0; i < bytes.size();) {
        // NUL is valid UTF-8 but is not treated as text here.
        if (bytes[i] == '\0') return false;
        const std::size_t n = utf8_sequence(bytes, i, cut);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, false);
        // NUL becomes '?' as well, so the c_str() passed to cJSON is never cut short.
        if (n == 0 || bytes[i] == '\0') {
            out += '?';
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

void PartCollector::start(std::string name, std::string filename, std::string content_type) {
    started_ = true;
    part_ = RecordedPart{};
    part_.name = std::move(name);
    part_.filename = std::move(filename);
    part_.content_type = std::move(content_type);
    head_.clear();
    // Each part gets a fresh digest, replacing the previous part's.
    hash_.emplace();
}

void PartCollector::add(const char* data, std::size_t length) {
    part_.length += length;
    hash_->update(data, length);
    // The head keeps at most kPartTextLimit bytes, while length and hash cover every byte.
    if (head_.size() < kPartTextLimit) {
        head_.append(data, std::min(length, kPartTextLimit - head_.size()));
    }
}

RecordedPart PartCollector::finish() {
    started_ = false;
    part_.sha256 = hash_->hex();
    hash_.reset();
    // Text parts: form fields and JSON or XML documents, not files of unknown kind.
    const std::string& type = part_.content_type;
    const bool textual_type = type.empty() || type.rfind("text/", 0) == 0 ||
                              type.find("json") != std::string::npos ||
                              type.find("xml") != std::string::npos;
    // cut is true when more arrived than the head kept. A 5000-byte part keeps 4096 bytes, so a
    // character split at byte 4096 still counts as text.
    if (textual_type && is_text(head_, part_.length > head_.size())) part_.text = head_;
    return std::move(part_);
}

void BodyCollector::add(const char* data, std::size_t length) {
    length_ += length;
    hash_->update(data, length);
    // The head holds up to kBodyTextLimit+1 bytes. For a 70000-byte body it stops at 65537 bytes,
    // while length_ reaches 70000.
    if (head_.size() <= kBodyTextLimit) {
        head_.append(data, std::min(length, kBodyTextLimit + 1 - head_.size()));
    }
}

std::optional<std::string> BodyCollector::text() const {
    // The length test alone excludes long bodies. A short body is whole in head_, so no cut
    // tolerance is needed.
    if (length_ > kBodyTextLimit || !is_text(head_)) return std::nullopt;
    return head_;
}

std::string to_json_line(const RecordEntry& e) {
    Json root(cJSON_CreateObject(), cJSON_Delete);
    cJSON* r = root.get();
    add_string(r, "method", e.method);
    add_string(r, "path", e.path);
    add_string(r, "query", e.query);
    add_string(r, "remote_addr", e.remote_addr);
    cJSON* headers = cJSON_AddArrayToObject(r, "headers");
    for (const auto& [name, value] : e.headers) {
        cJSON* pair = cJSON_CreateArray();
        cJSON_AddItemToArray(pair, cJSON_CreateString(to_utf8(name).c_str()));
        cJSON_AddItemToArray(pair, cJSON_CreateString(to_utf8(value).c_str()));
        cJSON_AddItemToArray(headers, pair);
    }
    // A multipart entry writes "parts" and omits body, length and sha256. A reader can tell
    // multipart from the presence of that array.
    if (e.parts) {
        cJSON* parts = cJSON_AddArrayToObject(r, "parts");
        for (const RecordedPart& p : *e.parts) {
            cJSON* part = cJSON_CreateObject();
            add_string(part, "name", p.name);
            add_string(part, "filename", p.filename);
            add_string(part, "content_type", p.content_type);
            // cJSON stores numbers as double.
            cJSON_AddNumberToObject(part, "length", static_cast<double>(p.length));
            add_string(part, "sha256", p.sha256);
            if (p.text) add_string(part, "text", *p.text);
            cJSON_AddItemToArray(parts, part);
        }
    } else if (e.has_body) {
        if (e.body_text) add_string(r, "body", *e.body_text);
        cJSON_AddNumberToObject(r, "length", static_cast<double>(e.body_length));
        add_string(r, "sha256", e.body_sha256);
    }
    // Written always, 0 when no answer was sent.
    cJSON_AddNumberToObject(r, "status", e.status);
    add_string(r, "outcome", e.outcome);
    char* text = cJSON_PrintUnformatted(r);
    // If printing fails, the line is an empty object.
    std::string line = text ? text : "{}";
    cJSON_free(text);
    // The newline marks the line complete; a reader skips a last line that lacks it.
    return line + "\n";
}

RecordWriter::~RecordWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordWriter::open(const std::string& path) {
    // On failure, write() later returns without doing anything because fd_ stays negative.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void RecordWriter::write(const RecordEntry& entry) {
    if (fd_ < 0) return;
    // The line is serialised outside the lock, so threads only wait on the write itself.
    const std::string line = to_json_line(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    ssize_t n;
    // Only EINTR is retried; a short write is reported on stderr, not completed.
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "redfish-sim: cannot write the record file\n");
    }
}

}  // namespace quon::sim
