// The transport tests' shared parts: loopback sockets that refuse or never
// answer, a stop asked from another thread, and the fixture that starts
// redfish-sim on IPv4 or IPv6 loopback.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/curl_library.h"
#include "redfish/curl_session.h"
#include "redfish/redfish_log.h"
#include "redfish/transport_testing_hooks.h"
#include "redfish/wait_budget.h"
#include "redfish_test_support.h"
#include "slow_requests.h"

namespace quon::redfish_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTimedOut = 0xC000 | 28;  // libcurl's CURLE_OPERATION_TIMEDOUT
constexpr int kAborted = 0xC000 | 42;   // libcurl's CURLE_ABORTED_BY_CALLBACK

constexpr int kGeneralFailure = 0xE000;
inline const std::vector<std::uint64_t> kNoSleeps;

inline std::vector<std::uint64_t> Pauses(std::size_t count) {
    return std::vector<std::uint64_t>(count, 10'000);
}

// The loopback address of `address`'s family, port 0 (any).
inline socklen_t Loopback(const std::string& address, sockaddr_storage& storage) {
    storage = {};
    if (address.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        return sizeof *in6;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *in4;
}

// A socket of `address`'s family bound to a free loopback port; the port.
inline int BoundSocket(const std::string& address, int flags, int& port) {
    sockaddr_storage storage{};
    socklen_t length = Loopback(address, storage);
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | flags, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = storage.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// A loopback port on which nothing listens.
inline int ClosedPort(const std::string& address) {
    int port = 0;
    ::close(BoundSocket(address, 0, port));  // bound but never listening: connections are refused
    return port;
}

// A loopback port that listens but never answers: the connections made to it
// are counted as they are taken off its queue.
class Listener {
  public:
    explicit Listener(const std::string& address)
        : fd_(BoundSocket(address, SOCK_NONBLOCK | SOCK_CLOEXEC, port_)) {
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    // Connections made so far (each taken off the queue and closed).
    int connections() const {
        for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            ::close(fd);
            ++connections_;
        }
        return connections_;
    }

  private:
    int port_ = 0;
    int fd_ = -1;
    mutable int connections_ = 0;
};

// Requests a stop from another thread after a delay, as the runner's signal
// handler does.
class StopLater {
  public:
    explicit StopLater(milliseconds delay)
        : thread_([this, delay] {
              std::this_thread::sleep_for(delay);
              at_ = Clock::now();
              quon::platform::request_stop();
          }) {}
    ~StopLater() {
        if (thread_.joinable()) thread_.join();
    }
    // When the stop was requested (waits for it).
    Clock::time_point at() {
        if (thread_.joinable()) thread_.join();
        return at_;
    }

  private:
    Clock::time_point at_;
    std::thread thread_;
};

inline milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class TransportTest : public RedfishHost, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    void TearDown() override {
        delete oauth_;
        oauth_ = nullptr;
        RedfishHost::TearDown();
    }

    AuthInfo OAuth() {
        if (oauth_ == nullptr) {
            EXPECT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth_), 0);
        }
        return AuthInfo{kAuthTypeOAuth, oauth_};
    }

    // `tokens`: the service demands the controller's current token.
    quon::testing::RedfishSimProcess& Start(const std::string& script = "", bool tokens = true) {
        quon::testing::RedfishSimOptions options;
        options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
        options.script = script;
        return start_sim(GetParam(), options, tokens);
    }

    IWYRRedfishOAuthMethod* oauth_ = nullptr;
};

}  // namespace quon::redfish_test
