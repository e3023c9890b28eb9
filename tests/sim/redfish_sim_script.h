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
#pragma once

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
};

class Script {
  public:
    // Parses a script document; on failure returns false and fills `error`.
    bool parse(const std::string& text, std::string& error);
    // The next answer for the request, if the script has any for it.
    std::optional<ScriptedAnswer> next(const std::string& method, const std::string& path);

  private:
    struct Sequence {
        std::vector<ScriptedAnswer> answers;
        std::size_t next = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Sequence> sequences_;
};

}  // namespace quon::sim
