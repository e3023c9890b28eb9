// Shared set-up of the Redfish library tests: the library's trace file opened
// once per process at a known place, the simulated controller behind the IPMI
// device seam with recorded sleeps (support/simulated_host.h), and redfish-sim
// started as a child on loopback with the controller's token file.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/CDebugLogger.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishOAuthMethod.h"
#include "redfish/WYRRedfishIFBuilder.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/testing_hooks.h"
#include "redfish/transport_testing_hooks.h"
#include "redfish_sim_process.h"
#include "support/reset_between_tests.h"
#include "support/simulated_host.h"

QUON_RESET_BEFORE_EACH_TEST(quon::redfish::testing::reset_firmware_update_state_for_testing);
QUON_RESET_BEFORE_EACH_TEST(quon::redfish::testing::reset_component_type_map_for_testing);
QUON_RESET_BEFORE_EACH_TEST(quon::redfish::testing::reset_secret_register_for_testing);

namespace quon::redfish_test {

namespace fs = std::filesystem;
using platform_test::read_text;
using platform_test::write_text;

// Every test of a binary traces to this one file, and a test reads what it
// wrote from its own starting offset. The state reset before each test closes
// the debug logger, so every use opens it again (a no-op while it is open).
inline const fs::path& trace_file() {
    // Never destroyed, so the removal at exit can still read it.
    static const fs::path& path = *[] {
        auto* file = new fs::path(fs::temp_directory_path() /
                                  ("quon-redfish-trace-" + std::to_string(::getpid()) + ".log"));
        std::atexit([] { ::unlink(trace_file().c_str()); });
        return file;
    }();
    CDebugLogger::GetInstance()->Open(path.string());
    return path;
}

class TraceMark {
  public:
    TraceMark() : offset_(read_text(trace_file()).size()) {}
    std::string text() const { return read_text(trace_file()).substr(offset_); }

  private:
    std::size_t offset_;
};

// How often `what` stands in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The simulated controller (IPMI) and, on demand, redfish-sim on loopback.
class RedfishHost : public platform_test::SimulatedHost {
  protected:
    void SetUp() override {
        trace_file();
        SimulatedHost::SetUp();
        token_file_ = work_dir() / "token";
        auto state = sim.state();
        state.token_file = token_file_.string();
        state.generation = 0x61;  // K17
        sim.set_state(state);
    }

    void release_library() override {
        redfish_sim.reset();
        API_WYR_REDFISH::Finalize();
    }

    // Starts redfish-sim on `listen`; `tokens` makes it demand the
    // controller's current token.
    quon::testing::RedfishSimProcess& start_sim(const std::string& listen,
                                                quon::testing::RedfishSimOptions options = {},
                                                bool tokens = true) {
        options.listen = listen;
        if (tokens) options.token_file = token_file_;
        redfish_sim = std::make_unique<quon::testing::RedfishSimProcess>(options);
        return *redfish_sim;
    }

    // The endpoint of the started sim, as the call wrapper fills it.
    SocketInfo socket_info() const {
        SocketInfo socket;
        const bool v6 = redfish_sim->url_host().front() == '[';
        socket.family = v6 ? AF_INET6 : 0;
        socket.host = v6 ? "::1" : "127.0.0.1";
        socket.port = redfish_sim->port();
        socket.interfaceName = "lo";
        return socket;
    }

    std::string current_token() const { return sim.state().token; }

    // "METHOD /path" of every request redfish-sim received, in order.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : redfish_sim->requests()) lines.push_back(r.method + " " + r.path);
        return lines;
    }

    std::unique_ptr<quon::testing::RedfishSimProcess> redfish_sim;
    fs::path token_file_;
};

// A test's address family: IPv4 and IPv6 loopback.
inline std::string family_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "::1" ? "IPv6" : "IPv4";
}

}  // namespace quon::redfish_test
