/*
 * Answers every request through cpp-httplib. A pre-routing handler closes connections unanswered
 * while the down time lasts. handle then reads the body, checks credentials, takes a scripted
 * answer from Script if its key matches, and otherwise serves a file from the fixture folder. Each
 * request leads to one record entry whose outcome is "down", "silent", "trickling", "dropped" or
 * "answered". Held answers wait in wait_for_end, which watches the client's connection and
 * stopping_, so stop() can free the server's workers.
 */
#include "redfish_sim_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

namespace quon::sim {
namespace {

namespace fs = std::filesystem;

// Headers that cpp-httplib adds to every request itself; the client sent none of them.
bool is_synthetic_header(const std::string& name) {
    // entry_of skips these names so that the record holds only what came over the wire.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

RecordEntry entry_of(const httplib::Request& req) {
    RecordEntry e;
    e.method = req.method;
    e.path = req.path;
    // The query is everything after the first '?', without the '?' itself; "/x?a=1" gives "a=1".
    if (auto q = req.target.find('?'); q != std::string::npos) e.query = req.target.substr(q + 1);
    e.remote_addr = req.remote_addr;
    for (const auto& [name, value] : req.headers) {
        if (!is_synthetic_header(name)) e.headers.emplace_back(name, value);
    }
    return e;
}

// Gives nullopt for a missing file, for something that is not a regular file such as a directory,
// and for an unreadable one. The file is read anew on each call, so edits to token or password
// files count at once.
std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trim_right(std::string s, const char* blanks) {
    // For an all-blank string find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased: "  " becomes "".
    s.erase(s.find_last_not_of(blanks) + 1);
    return s;
}

bool same_secret(const std::string& a, const std::string& b) {
    // Sizes are compared first, so different lengths return at once; equal lengths go through
    // CRYPTO_memcmp, whose time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "<scheme> <credentials>" with the scheme compared case-insensitively.
std::optional<std::string> credentials(const std::string& header, std::string_view scheme) {
    // Example: "Bearer   abc  " against "bearer" matches the scheme case-insensitively, skips the
    // blanks, and returns "abc". A bare "bearer" has no blank and returns nullopt.
    const auto blank = header.find_first_of(" \t");
    if (blank == std::string::npos || !iequals(std::string_view(header).substr(0, blank), scheme)) {
        return std::nullopt;
    }
    const auto start = header.find_first_not_of(" \t", blank);
    if (start == std::string::npos) return std::nullopt;
    return trim_right(header.substr(start), " \t");
}

std::optional<std::string> base64_decode(const std::string& text) {
    // EVP_DecodeBlock needs whole groups of four characters and writes three bytes per group. A
    // text of the right length with characters outside the alphabet, such as "!!!!", makes it
    // return a negative count.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so up to two trailing '=' are taken off. For
    // example, "YWI=" decodes to 3 bytes, and 3 - 1 leaves "ab".
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The fixture file of a URI path; none for paths that would leave the folder.
std::optional<fs::path> fixture_file(const fs::path& root, const std::string& path) {
    // Example: "/redfish/v1/Systems/1/" maps to root/redfish/v1/Systems/1/index.json. Empty parts
    // from doubled or trailing slashes are skipped, "/" maps to root/index.json, and any "." or
    // ".." part gives nullopt, which the caller answers with 404.
    if (root.empty() || path.empty() || path[0] != '/') return std::nullopt;
    fs::path file = root;
    std::size_t start = 1;
    // Running while start equals size handles the part after the final slash; for a trailing slash
    // that part is empty and skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        if (!part.empty()) file /= part;
        start = end + 1;
    }
    return file / "index.json";
}

void set_error(httplib::Response& res, int status, const std::string& code,
               const std::string& message) {
    res.status = status;
    // Quotes and backslashes in the message get a backslash in front, and bytes below 0x20 are
    // left out, so the body stays one JSON object.
    std::string body = R"({"error":{"code":")" + code + R"(","message":")";
    for (char c : to_utf8(message)) {
        if (c == '"' || c == '\\') body += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) body += c;
    }
    body += "\"}}";
    res.set_content(body, "application/json");
}

// Ends the connection without an answer: the socket is shut down (not closed,
// the library still owns the descriptor), so writing the response fails and the
// library closes it.
void drop_connection(const httplib::Request& req, httplib::Response& res) {
    // Without a TLS session there is no descriptor; only the Connection: close header is set.
    res.set_header("Connection", "close");
    const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Reads the request body through the library's reader: multipart parts in the
// order they arrive (the library's own part map sorts them by name), anything
// else as one body. False when the multipart body is malformed.
bool read_body(const httplib::Request& req, const httplib::ContentReader& reader, RecordEntry& e) {
    // Each part header flushes the part before it and starts a new collector. Data before the
    // first header is ignored, and the last part is flushed once the reader returns.
    if (req.is_multipart_form_data()) {
        std::vector<RecordedPart> parts;
        PartCollector current;
        const bool ok = reader(
            [&](const httplib::MultipartFormData& header) {
                if (current.started()) parts.push_back(current.finish());
                current.start(header.name, header.filename, header.content_type);
                return true;
            },
            [&](const char* data, std::size_t length) {
                if (current.started()) current.add(data, length);
                return true;
            });
        if (current.started()) parts.push_back(current.finish());
        e.parts = std::move(parts);
        return ok;
    }
    BodyCollector body;
    const bool ok = reader([&](const char* data, std::size_t length) {
        body.add(data, length);
        return true;
    });
    // has_body is set even for an empty body.
    e.has_body = true;
    e.body_text = body.text();
    e.body_length = body.length();
    e.body_sha256 = body.sha256();
    return ok;
}

// GET and OPTIONS are routed without a reader, so their body is already in req.body.
void record_plain_body(const httplib::Request& req, RecordEntry& e) {
    BodyCollector body;
    body.add(req.body.data(), req.body.size());
    e.has_body = true;
    e.body_text = body.text();
    e.body_length = body.length();
    e.body_sha256 = body.sha256();
}

}  // namespace

void RedfishSimService::install(httplib::Server& server) {
    // is_down is asked per request. A handled request skips routing, so handle never sees it, and
    // its record keeps RecordEntry's default status.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!is_down()) return httplib::Server::HandlerResponse::Unhandled;
        RecordEntry e = entry_of(req);
        e.outcome = "down";
        record_.write(e);
        drop_connection(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // ".*" matches every path, so every request reaches handle. Methods that may carry large
    // uploads get a ContentReader so their body can be read in pieces.
    const std::string any = ".*";
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, nullptr);
    };
    auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handle(req, res, &reader); };
    server.Get(any, plain);
    server.Options(any, plain);
    server.Post(any, with_reader);
    server.Put(any, with_reader);
    server.Patch(any, with_reader);
    server.Delete(any, with_reader);
}

bool RedfishSimService::is_down() const {
    // started_ starts at construction and start_clock resets it. With down at 0 the difference is
    // never below it, so the service is never down.
    return std::chrono::steady_clock::now() - started_ < settings_.down;
}

bool RedfishSimService::authorized(const httplib::Request& req) const {
    // With neither scheme set, every request passes; with both set, either one is enough.
    if (!settings_.token_file && !settings_.basic_user) return true;
    const std::string header = req.get_header_value("Authorization");
    if (settings_.token_file) {
        // The token handed out last, as the simulated controller wrote it.
        const auto expected = read_file(*settings_.token_file);
        const auto given = credentials(header, "bearer");
        if (expected && given) {
            // Trailing blanks and line ends of the file are dropped, so a file holding "abc\n"
            // accepts "abc". An empty or missing file accepts no token.
            const std::string token = trim_right(*expected, " \t\r\n");
            if (!token.empty() && same_secret(*given, token)) return true;
        }
    }
    if (settings_.basic_user) {
        const auto given = credentials(header, "basic");
        const auto decoded = given ? base64_decode(*given) : std::nullopt;
        const auto password = read_file(*settings_.basic_password_file);
        if (decoded && password) {
            const auto colon = decoded->find(':');
            // Only CR and LF are trimmed from the password, so its blanks count. The split is at
            // the first colon, so "operator:p:ss word" gives the user "operator" and the password
            // "p:ss word".
            const std::string expected_password = trim_right(*password, "\r\n");
            if (colon != std::string::npos && decoded->substr(0, colon) == *settings_.basic_user &&
                same_secret(decoded->substr(colon + 1), expected_password)) {
                return true;
            }
        }
    }
    return false;
}

void RedfishSimService::handle(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader* reader) {
    RecordEntry e = entry_of(req);
    // The body is always read, whatever the answer, so the connection stays in step.
    const bool body_ok = reader ? read_body(req, *reader, e) : (record_plain_body(req, e), true);
    // The body is checked before credentials, so a malformed multipart body gets 400 even without
    // credentials.
    if (!body_ok) {
        set_error(res, 400, "Base.1.8.GeneralError", "The multipart body could not be read.");
    } else if (!authorized(req)) {
        if (settings_.token_file) res.set_header("WWW-Authenticate", "Bearer");
        if (settings_.basic_user) res.set_header("WWW-Authenticate", "Basic realm=\"redfish-sim\"");
        set_error(res, 401, "Base.1.8.NoValidSession",
                  "There is no valid session established with the implementation.");
    } else if (auto answer = script_.next(req.method, req.path)) {
        // A scripted answer is used up only by a readable, authorized request. Without a TLS
        // session fd is -1.
        const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
        if (answer->silent) {
            e.outcome = "silent";
            record_.write(e);
            // The record is written before the wait, so the request shows up while it is still
            // held. Each round waits up to a second until the client hangs up or stop is called.
            while (!wait_for_end(fd, 1000)) {
            }
            drop_connection(req, res);
            return;
        }
        if (answer->trickle_ms > 0) {
            // The record holds the scripted status before any byte is sent. delay_ms passes before
            // handle returns, so it delays the status line too.
            e.status = answer->status;
            e.outcome = "trickling";
            record_.write(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(answer->delay_ms));
            res.status = answer->status;
            // Unlike the plain answer, a trickle always has a content type, application/json
            // unless the script gives one.
            std::string content_type = "application/json";
            for (const auto& [name, value] : answer->headers) {
                if (iequals(name, "Content-Type")) {
                    content_type = value;
                } else {
                    res.set_header(name.c_str(), value);
                }
            }
            // One byte per period; the body never completes while the client
            // stays, and the provider gives up once it goes or the service stops.
            const int period = answer->trickle_ms;
            // announced_length becomes the Content-Length, and the library keeps calling the
            // provider until that many bytes are out or it returns false. With announced_length 5
            // and trickle_ms 50, five spaces go out about 50 ms apart and the body completes; with
            // the default length the client or a stop ends it.
            res.set_content_provider(
                static_cast<std::size_t>(answer->announced_length), content_type,
                [this, fd, period](std::size_t, std::size_t, httplib::DataSink& sink) {
                    if (!sink.write(" ", 1)) return false;
                    return !wait_for_end(fd, period);
                });
            return;
        }
        // The delay comes before the shutdown, so the client waits and then sees the connection
        // end.
        if (answer->drop) {
            e.outcome = "dropped";
            record_.write(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(answer->delay_ms));
            drop_connection(req, res);
            return;
        }
        res.status = answer->status;
        std::string content_type;
        for (const auto& [name, value] : answer->headers) {
            if (iequals(name, "Content-Type")) {
                content_type = value;
            } else {
                res.set_header(name.c_str(), value);
            }
        }
        // A body or an explicit type sets the content. So a 204 with Content-Type text/plain and
        // no body still sends that type, while an answer with neither sends no content at all.
        if (!answer->body.empty() || !content_type.empty()) {
            res.set_content(answer->body,
                            content_type.empty() ? "application/json" : content_type.c_str());
        }
        // The record is written before the delay; the response goes out only after handle returns,
        // so delay_ms delays the whole answer.
        e.status = res.status;
        e.outcome = "answered";
        record_.write(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(answer->delay_ms));
        return;
    } else {
        answer_from_fixtures(req, res);
    }
    // Shared end for the 400, 401 and fixture answers, which all record "answered" with the status
    // set above.
    e.status = res.status;
    e.outcome = "answered";
    record_.write(e);
}

bool RedfishSimService::wait_for_end(int fd, int ms) const {
    // Gives true as soon as stopping_ is set or the peer hangs up or errs, and false when `ms`
    // runs out first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping_) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        // Short slices, so that a stop is seen within a tenth of a second.
        pollfd p{fd, POLLRDHUP, 0};
        // With fd at -1 poll is given no descriptors and acts as a sleep of up to 100 ms, so only
        // a stop or the deadline ends the wait.
        const int ready = ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::min<long>(left, 100)));
        if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    }
}

void RedfishSimService::answer_from_fixtures(const httplib::Request& req, httplib::Response& res) {
    // A missing fixture gives 404 before the method is looked at, so POST to an unknown path is
    // 404 and to a known one 405. HEAD is served like GET.
    const auto file = fixture_file(settings_.fixtures, req.path);
    const auto content = file ? read_file(*file) : std::nullopt;
    if (!content) {
        set_error(res, 404, "Base.1.8.ResourceMissingAtURI",
                  "The resource at the URI " + req.path + " was not found.");
    } else if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET");
        set_error(res, 405, "Base.1.8.OperationNotAllowed",
                  "The method " + req.method + " is not allowed on " + req.path + ".");
    } else {
        res.status = 200;
        res.set_content(*content, "application/json");
    }
}

}  // namespace quon::sim
