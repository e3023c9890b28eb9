// Scripted answers: per "METHOD /path", a sequence consumed in order whose last
// entry repeats.
//
//   {"POST /redfish/v1/UpdateService/upload": [
//      {"status": 503, "delay_ms": 200},
//      {"drop": true},
//      {"status": 202, "headers": {"Location": "/redfish/v1/TaskService/Tasks/1"},
//       "body": "{\"Id\":\"1\"}"}]}
//
// "status" defaults to 200; "body" is a text or any JSON value (sent as its JSON
// text); without a Content-Type header a non-empty body goes out as
// application/json. "drop": true closes the connection without an answer;
// "delay_ms" waits before answering or dropping.
//
// Two answers play a controller that hangs:
//   {"silent": true}   reads the request and never answers; the connection is
//                      held until the client closes it or the service stops.
//   {"trickle_ms": N, "announced_length": L}   sends the status line and the
//                      headers with "Content-Length: L" (default 100000000) at
//                      once, then one byte of body every N ms until the client
//                      goes away or the service stops.
//
// With a state file the positions in the sequences outlive the program: a
// service that is stopped and started again (the simulated USB-NIC link
// restarts it whenever the client switches the link off and on) goes on where
// the last one stopped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon::sim {

struct ScriptedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool drop = false;
    int delay_ms = 0;
    bool silent = false;
    // 0: the body goes out whole.
    int trickle_ms = 0;
    std::uint64_t announced_length = kDefaultAnnouncedLength;

    static constexpr std::uint64_t kDefaultAnnouncedLength = 100'000'000;
};

class Script {
  public:
    // Parses a script document; on failure returns false and fills `error`.
    bool parse(const std::string& text, std::string& error);
    // The next answer for the request, if the script has any for it.
    std::optional<ScriptedAnswer> next(const std::string& method, const std::string& path);
    // Takes the positions from `path` when the file exists and writes them back
    // whole after every answer taken; false, with `error` filled, when the file
    // exists but cannot be read as positions.
    bool keep_positions(const std::string& path, std::string& error);

  private:
    void save_positions_locked();

    struct Sequence {
        std::vector<ScriptedAnswer> answers;
        std::size_t next = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Sequence> sequences_;
    std::string state_file_;
};

}  // namespace quon::sim
