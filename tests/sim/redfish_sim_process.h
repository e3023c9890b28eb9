// redfish-sim as a child process of a test: a fresh temporary folder per
// instance, the program started on the given address with port 0, the announced
// port read from its first output line, SIGTERM and a wait in the destructor,
// and the record file read back as parsed requests.
//
//   quon::testing::RedfishSimOptions options;
//   options.listen = "::1";
//   options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
//   options.script = R"({"GET /redfish/v1/Busy": [{"status": 503}, {"status": 200}]})";
//   quon::testing::RedfishSimProcess sim(options);   // throws std::runtime_error
//   ... talk to sim.url("/redfish/v1") ...
//   for (const auto& request : sim.requests()) request.header("Authorization");
//
// The program's path is QUON_REDFISH_SIM (set by linking the CMake target
// quon_redfish_sim_client, which also builds redfish-sim first), else the
// build tree's tests/sim/redfish-sim.
#pragma once

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fork_flushed.h"

namespace quon::testing {

struct RedfishSimOptions {
    // IPv4 or IPv6 literal ("127.0.0.1", "::1", "fe80::1%eth0").
    std::string listen = "127.0.0.1";
    // 0 picks a free port.
    int port = 0;
    // URI path -> JSON text, written to fixtures/<path>/index.json before the start.
    std::map<std::string, std::string> fixtures;
    // The --script JSON text; empty: no script.
    std::string script;
    // --token-file: requests must carry "Authorization: bearer <file content>".
    std::optional<std::filesystem::path> token_file;
    // --basic: accepted user and password (the password goes to a file of mode 0600).
    std::optional<std::pair<std::string, std::string>> basic;
    // --down-ms.
    int down_ms = 0;
    // Further arguments, passed last.
    std::vector<std::string> extra_args;
    // The program; empty: the default described above.
    std::string program;
    // How long to wait for the "port N" line.
    std::chrono::milliseconds start_timeout{10000};
};

struct RedfishSimPart {
    std::string name;
    std::string filename;      // empty when the part had none
    std::string content_type;  // empty when the part had none
    std::uint64_t length = 0;
    std::string sha256;               // lower-case hex
    std::optional<std::string> text;  // first 4 KiB of a text part
};

struct RedfishSimRequest {
    std::string method;
    std::string path;   // decoded path, without the query
    std::string query;  // raw text after '?', empty when none
    // As received; sorted by name (case-insensitively), repeated names in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // text bodies up to 64 KiB; absent for binary/longer
    std::uint64_t body_length = 0;
    std::string body_sha256;            // of the whole body (empty body: hash of nothing)
    std::vector<RedfishSimPart> parts;  // multipart bodies, in arrival order
    bool multipart = false;
    int status = 0;  // the answer's status; 0 when none was sent
    // "answered", "dropped" (scripted), "silent", "trickling" or "down"
    std::string outcome;
    std::string remote_addr;
    std::string line;  // the record line itself

    bool has_header(std::string_view name) const { return find(name) != nullptr; }
    // First value of a header (case-insensitive name); empty when absent.
    std::string header(std::string_view name) const {
        const std::string* v = find(name);
        return v ? *v : std::string();
    }

  private:
    const std::string* find(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return &v;
            }
        }
        return nullptr;
    }
};

namespace redfish_sim_detail {

inline std::string json_string(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
}

inline std::optional<std::string> json_optional_string(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsString(item)) return std::nullopt;
    return std::string(item->valuestring);
}

inline std::uint64_t json_number(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) && item->valuedouble > 0
               ? static_cast<std::uint64_t>(item->valuedouble)
               : 0;
}

// One record line; throws when it is not the JSON object the program writes.
inline RedfishSimRequest parse_record_line(const std::string& line) {
    cJSON* root = cJSON_ParseWithLength(line.data(), line.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        throw std::runtime_error("redfish-sim record line is not a JSON object: " + line);
    }
    RedfishSimRequest r;
    r.line = line;
    r.method = json_string(root, "method");
    r.path = json_string(root, "path");
    r.query = json_string(root, "query");
    r.outcome = json_string(root, "outcome");
    r.remote_addr = json_string(root, "remote_addr");
    r.status = static_cast<int>(json_number(root, "status"));
    r.body = json_optional_string(root, "body");
    r.body_length = json_number(root, "length");
    r.body_sha256 = json_string(root, "sha256");
    const cJSON* headers = cJSON_GetObjectItemCaseSensitive(root, "headers");
    const cJSON* pair = nullptr;
    cJSON_ArrayForEach(pair, headers) {
        if (cJSON_GetArraySize(pair) == 2 && cJSON_IsString(cJSON_GetArrayItem(pair, 0)) &&
            cJSON_IsString(cJSON_GetArrayItem(pair, 1))) {
            r.headers.emplace_back(cJSON_GetArrayItem(pair, 0)->valuestring,
                                   cJSON_GetArrayItem(pair, 1)->valuestring);
        }
    }
    const cJSON* parts = cJSON_GetObjectItemCaseSensitive(root, "parts");
    r.multipart = cJSON_IsArray(parts);
    const cJSON* part = nullptr;
    cJSON_ArrayForEach(part, parts) {
        RedfishSimPart p;
        p.name = json_string(part, "name");
        p.filename = json_string(part, "filename");
        p.content_type = json_string(part, "content_type");
        p.length = json_number(part, "length");
        p.sha256 = json_string(part, "sha256");
        p.text = json_optional_string(part, "text");
        r.parts.push_back(std::move(p));
    }
    cJSON_Delete(root);
    return r;
}

}  // namespace redfish_sim_detail

class RedfishSimProcess {
  public:
    explicit RedfishSimProcess(RedfishSimOptions options = {}) : options_(std::move(options)) {
        start();
    }
    ~RedfishSimProcess() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    RedfishSimProcess(const RedfishSimProcess&) = delete;
    RedfishSimProcess& operator=(const RedfishSimProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The address as it goes into a URL: IPv6 in brackets (a scope as "%25iface").
    std::string url_host() const {
        if (options_.listen.find(':') == std::string::npos) return options_.listen;
        std::string host = options_.listen;
        if (auto pos = host.find('%'); pos != std::string::npos) host.insert(pos + 1, "25");
        return "[" + host + "]";
    }
    // "https://HOST:PORT" followed by `path`.
    std::string url(std::string_view path = "") const {
        return "https://" + url_host() + ":" + std::to_string(port_) + std::string(path);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fixtures_dir() const { return dir_ / "fixtures"; }
    std::filesystem::path record_file() const { return dir_ / "record.jsonl"; }
    std::filesystem::path cert_dir() const { return dir_ / "cert"; }
    std::filesystem::path stderr_file() const { return dir_ / "stderr.txt"; }

    // Adds or replaces a served resource; takes effect at the next request.
    void set_fixture(const std::string& uri_path, const std::string& json) const {
        const std::filesystem::path folder =
            fixtures_dir() / std::filesystem::path(uri_path).relative_path();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "index.json", std::ios::binary | std::ios::trunc) << json;
    }

    // Every request recorded so far, in the order the program finished reading them.
    std::vector<RedfishSimRequest> requests() const {
        std::vector<RedfishSimRequest> out;
        std::ifstream in(record_file(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // A line without its end is still being written.
            if (in.eof()) break;
            if (!line.empty()) out.push_back(redfish_sim_detail::parse_record_line(line));
        }
        return out;
    }

    std::string stderr_text() const {
        std::ifstream in(stderr_file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // SIGTERM and wait (SIGKILL after 10 seconds); returns the wait status, -1
    // when not running. Idempotent.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    static std::string default_program() {
#ifdef QUON_REDFISH_SIM
        return QUON_REDFISH_SIM;
#else
        return std::string(QUON_BINARY_DIR) + "/tests/sim/redfish-sim";
#endif
    }

    void start() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/redfish-sim-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("redfish-sim: cannot make a temporary folder");
        }
        dir_ = pattern;
        std::filesystem::create_directories(fixtures_dir());
        for (const auto& [path, json] : options_.fixtures) set_fixture(path, json);

        std::vector<std::string> args = {
            options_.program.empty() ? default_program() : options_.program,
            "--listen",
            options_.listen,
            "--port",
            std::to_string(options_.port),
            "--cert-dir",
            cert_dir().string(),
            "--fixtures",
            fixtures_dir().string(),
            "--record",
            record_file().string()};
        if (!options_.script.empty()) {
            const std::filesystem::path script = dir_ / "script.json";
            std::ofstream(script, std::ios::binary) << options_.script;
            args.insert(args.end(), {"--script", script.string()});
        }
        if (options_.token_file) {
            args.insert(args.end(), {"--token-file", options_.token_file->string()});
        }
        if (options_.basic) {
            const std::filesystem::path pass = dir_ / "basic-password";
            int fd = ::open(pass.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw std::runtime_error("redfish-sim: cannot write the password file");
            const std::string& secret = options_.basic->second;
            bool written =
                ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
            ::close(fd);
            if (!written) throw std::runtime_error("redfish-sim: cannot write the password file");
            args.insert(args.end(), {"--basic", options_.basic->first + ":" + pass.string()});
        }
        if (options_.down_ms > 0) {
            args.insert(args.end(), {"--down-ms", std::to_string(options_.down_ms)});
        }
        args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err_path = stderr_file().string();

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("redfish-sim: pipe failed");
        const pid_t parent = ::getpid();
        pid_ = ::quon::testing::fork_flushed();
        if (pid_ < 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("redfish-sim: fork failed");
        }
        if (pid_ == 0) {
            // Never outlive the test that started it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(126);
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, 2);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string first_line = read_first_line(out[0]);
        ::close(out[0]);
        if (first_line.rfind("port ", 0) != 0) {
            int status = stop();
            throw std::runtime_error("redfish-sim did not start (status " + std::to_string(status) +
                                     "): " + stderr_text());
        }
        port_ = std::atoi(first_line.c_str() + 5);
    }

    std::string read_first_line(int fd) const {
        const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[256];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        auto end = line.find('\n');
        return end == std::string::npos ? std::string() : line.substr(0, end);
    }

    RedfishSimOptions options_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace quon::testing
