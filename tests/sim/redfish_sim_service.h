// The request handling of redfish-sim: the down time, authentication, scripted
// answers, fixture resources, and a record line for every request.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "redfish_sim_record.h"
#include "redfish_sim_script.h"

namespace quon::sim {

struct ServiceSettings {
    // Resources: DIR/<uri path>/index.json; empty: none.
    std::filesystem::path fixtures;
    // Bearer tokens must equal this file's current content.
    std::optional<std::filesystem::path> token_file;
    // Basic credentials: the user and the file holding the password.
    std::optional<std::string> basic_user;
    std::optional<std::filesystem::path> basic_password_file;
    // Connections are closed unanswered this long after start_clock().
    std::chrono::milliseconds down{0};
};

class RedfishSimService {
  public:
    RedfishSimService(ServiceSettings settings, Script& script, RecordWriter& record)
        : settings_(std::move(settings)), script_(script), record_(record) {}

    void install(httplib::Server& server);
    // The down time counts from here: call it once the socket listens.
    void start_clock() { started_ = std::chrono::steady_clock::now(); }
    // Ends the connections held by silent and trickling answers, so that the
    // server's workers can finish; call it before stopping the server.
    void stop() { stopping_ = true; }

  private:
    bool is_down() const;
    bool authorized(const httplib::Request& req) const;
    void handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
    void answer_from_fixtures(const httplib::Request& req, httplib::Response& res);
    // Waits up to `ms` for the client to go away or the service to stop; true
    // when either happened.
    bool wait_for_end(int fd, int ms) const;

    ServiceSettings settings_;
    Script& script_;
    RecordWriter& record_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<bool> stopping_{false};
};

}  // namespace quon::sim
