// The transport's time limits and stops, with the real libcurl against
// redfish-sim and sockets that never answer on IPv4 and IPv6 loopback: the
// total limit of a request, the low-speed rule, uploads, and a stop that ends
// a transfer, the GET retries or a connection not yet opened.
#include "transport_test_support.h"

QUON_RESET_BEFORE_EACH_TEST(quon::redfish::testing::reset_request_time_limit_for_testing);

namespace quon::redfish_test {
namespace {

TEST(TransferLimits, RequestsHaveTwoMinutesAndUploadsHalfAnHour) {
    EXPECT_EQ(kRequestTimeLimit, std::chrono::seconds(120));
    EXPECT_EQ(kUploadTimeLimit, std::chrono::minutes(30));
}

// libcurl gives the connection time-out and the total limit one code; only a
// transfer that lasted its limit, by libcurl's rounding, ran out of it.
TEST(TransferLimits, OnlyATransferThatLastedItsLimitRanOutOfIt) {
    constexpr int kCurlOk = 0, kCurlTimedOut = 28, kCurlAborted = 42;  // libcurl's codes
    struct Case {
        int result;
        std::uint64_t took, limit;
        bool ran_out;
    };
    const Case cases[] = {
        {kCurlTimedOut, 1500, 1500, true},
        {kCurlTimedOut, 1499, 1500, true},  // libcurl's clock a millisecond ahead
        {kCurlTimedOut, 121000, 120000, true},
        {kCurlTimedOut, 30000, 120000, false},  // the connection time-out
        {kCurlTimedOut, 0, 1500, false},
        {kCurlOk, 1500, 1500, false},
        {kCurlAborted, 1500, 1500, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RanOutOfTimeLimit(c.result, c.took, c.limit), c.ran_out)
            << c.result << " after " << c.took << " of " << c.limit << " ms";
    }
}

// A controller that accepts a request and then trickles its answer, or never
// answers at all, gets the request's total time and no more: one transfer,
// no retry, libcurl's time-out code.
TEST_P(TransportTest, RequestsEndWithinTheirTotalTimeLimit) {
    const milliseconds limit(1500);
    quon::redfish::testing::set_request_time_limit_for_testing(limit);
    auto& server = Start(R"({
        "GET /redfish/v1/Trickle": [{"trickle_ms": 100}],
        "GET /redfish/v1/Silent": [{"silent": true}],
        "POST /redfish/v1/Trickle": [{"trickle_ms": 100, "status": 202}],
        "DELETE /redfish/v1/Silent": [{"silent": true}]})");
    struct Case {
        const char* method;
        const char* uri;
    };
    const Case cases[] = {{"GET", "/redfish/v1/Trickle"},
                          {"GET", "/redfish/v1/Silent"},
                          {"POST", "/redfish/v1/Trickle"},
                          {"DELETE", "/redfish/v1/Silent"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.uri);
        const std::size_t before = server.requests().size();
        HTTPResponse response;
        const CurlRequestInfo request = BuildCurlRequestInfo(socket_info(), c.uri, "lo", OAuth());
        TraceMark mark;
        const auto start = Clock::now();
        int code = 0;
        if (std::string(c.method) == "GET") {
            code = WYRCurlCommon::GetURL(socket_info(), c.uri, OAuth(), &response, true);
        } else if (std::string(c.method) == "POST") {
            code = request.PostURL("{}", WYRCurlCommon::AddAuthHeader(OAuth()), &response);
        } else {
            code = request.DeleteURL(WYRCurlCommon::AddAuthHeader(OAuth()), &response);
        }
        const milliseconds took = Since(start);
        EXPECT_EQ(code, kTimedOut);
        // libcurl's clock and ours round apart by a millisecond or so.
        EXPECT_GE(took, limit - milliseconds(50));
        // The trace below names the limit that ended it; the bound only keeps
        // a hang from passing unseen, far below the two minutes of the
        // product's own limit.
        EXPECT_LT(took, milliseconds(30000));
        EXPECT_EQ(response.status, -1);
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_NE(mark.text().find("Transfer ended by its time limit of 1500 ms"),
                  std::string::npos);
    }
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

// libcurl's setter with every option the transport sets recorded on the way:
// the transfers themselves still run through the real libcurl.
std::map<CURLoption, long> g_longOptions;
using SetoptFunction = CURLcode (*)(CURL*, CURLoption, ...);
SetoptFunction g_realSetopt = nullptr;

// The option arrives as the int an enum passes as; va_start may not take an
// enum parameter.
CURLcode RecordingSetopt(CURL* handle, int optionValue, ...) {
    const auto option = static_cast<CURLoption>(optionValue);
    va_list args;
    va_start(args, optionValue);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(args, long);
        g_longOptions[option] = value;
        result = g_realSetopt(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = g_realSetopt(handle, option, va_arg(args, void*));
    } else {
        result = g_realSetopt(handle, option, va_arg(args, curl_off_t));
    }
    va_end(args);
    return result;
}

// The low-speed rule (1 byte/s for 120 s) ends requests whose controller has
// gone quiet; an upload's controller may verify the image for minutes before
// it answers, so uploads keep their 30 minutes without it.
TEST_P(TransportTest, TheLowSpeedRuleEndsRequestsButNotUploads) {
    Start(R"({"POST /redfish/v1/Upload": [{"status": 202}],
              "PATCH /redfish/v1": [{"status": 200}], "DELETE /redfish/v1": [{"status": 204}]})");
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "libcurl is loaded by the library's initialisation";
    g_realSetopt = reinterpret_cast<SetoptFunction>(::dlsym(library, "curl_easy_setopt"));
    ASSERT_NE(g_realSetopt, nullptr);
    curl_library::SetCurlFunction(curl_library::kEasySetopt,
                                  reinterpret_cast<void*>(&RecordingSetopt));
    struct Restore {
        ~Restore() {
            curl_library::SetCurlFunction(curl_library::kEasySetopt,
                                          reinterpret_cast<void*>(g_realSetopt));
        }
    } restore;
    const fs::path image = work_dir() / "image.bin";
    write_text(image, std::string(4096, 'i'));
    // A fresh token for each request, as the service demands the latest.
    const auto headers = [this] { return WYRCurlCommon::AddAuthHeader(OAuth()); };
    const CurlRequestInfo root = BuildCurlRequestInfo(socket_info(), "/redfish/v1", "lo", OAuth());
    const CurlRequestInfo upload =
        BuildCurlRequestInfo(socket_info(), "/redfish/v1/Upload", "lo", OAuth());
    struct Case {
        const char* name;
        std::function<int(HTTPResponse&)> send;
        bool isUpload;
    };
    const Case cases[] = {
        {"GET",
         [&](HTTPResponse& r) {
             return WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", OAuth(), &r, true);
         },
         false},
        {"POST", [&](HTTPResponse& r) { return upload.PostURL("{}", headers(), &r); }, false},
        {"PATCH", [&](HTTPResponse& r) { return root.PatchURL("{}", headers(), &r); }, false},
        {"DELETE", [&](HTTPResponse& r) { return root.DeleteURL(headers(), &r); }, false},
        {"form upload",
         [&](HTTPResponse& r) { return upload.FileUpload(image.string(), headers(), &r); }, true},
        {"rollback upload",
         [&](HTTPResponse& r) {
             return upload.FileUploadForRollback(image.string(), "{}", headers(), &r);
         },
         true},
        {"upload with post data",
         [&](HTTPResponse& r) {
             return upload.FileUploadWithPostData(image.string(), "{}", headers(), &r);
         },
         true},
        {"multipart upload",
         [&](HTTPResponse& r) {
             return upload.MultipartFileUpload(image.string(), headers(), &r, 1);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_longOptions.clear();
        HTTPResponse response;
        EXPECT_EQ(c.send(response), 0);
        const auto set = [](CURLoption option) -> std::optional<long> {
            const auto it = g_longOptions.find(option);
            if (it == g_longOptions.end()) return std::nullopt;
            return it->second;
        };
        if (c.isUpload) {
            EXPECT_EQ(set(CURLOPT_LOW_SPEED_TIME), std::nullopt);
            EXPECT_EQ(set(CURLOPT_LOW_SPEED_LIMIT), std::nullopt);
            EXPECT_EQ(set(CURLOPT_TIMEOUT_MS), 30 * 60 * 1000L);
        } else {
            EXPECT_EQ(set(CURLOPT_LOW_SPEED_TIME), 120L);
            EXPECT_EQ(set(CURLOPT_LOW_SPEED_LIMIT), 1L);
            EXPECT_EQ(set(CURLOPT_TIMEOUT_MS), 120 * 1000L);
        }
    }
    ::dlclose(library);
}

// Uploads keep their own, longer limit; a stop still ends them.
TEST_P(TransportTest, UploadsAreNotCutAtTheRequestLimitButAStopEndsThem) {
    quon::redfish::testing::set_request_time_limit_for_testing(milliseconds(300));
    auto& server = Start(R"({"POST /redfish/v1/UpdateService/upload": [{"trickle_ms": 100}]})");
    const fs::path image = work_dir() / "image.bin";
    write_text(image, std::string(4096, 'i'));
    const CurlRequestInfo request =
        BuildCurlRequestInfo(socket_info(), "/redfish/v1/UpdateService/upload", "lo", OAuth());
    HTTPResponse response;
    const auto start = Clock::now();
    StopLater stop(milliseconds(2000));
    EXPECT_EQ(request.FileUpload(image.string(), WYRCurlCommon::AddAuthHeader(OAuth()), &response),
              kAborted);
    EXPECT_GE(Since(start), milliseconds(2000));
    // Aborted (the code says so), neither cut at the request limit nor run to
    // the answer's end; the bound only keeps a hang from passing unseen.
    EXPECT_LT(Clock::now() - stop.at(), milliseconds(30000));
    EXPECT_EQ(server.requests().size(), 1u);
}

// A stop aborts a transfer that waits on a controller that never answers
// (libcurl asks about once a second), and nothing is tried again.
TEST_P(TransportTest, AStopAbortsARunningTransferPromptly) {
    auto& server = Start(R"({"GET /redfish/v1/Silent": [{"silent": true}],
                              "POST /redfish/v1/Silent": [{"silent": true}]})");
    for (const bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        quon::testing::reset_wait_clock_for_testing();
        const std::size_t before = server.requests().size();
        HTTPResponse response;
        const HeaderMap headers = WYRCurlCommon::AddAuthHeader(OAuth());
        const CurlRequestInfo request =
            BuildCurlRequestInfo(socket_info(), "/redfish/v1/Silent", "lo", OAuth());
        StopLater stop(milliseconds(700));
        const int code = post ? request.PostURL("{}", headers, &response)
                              : WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Silent", OAuth(),
                                                      &response, true);
        // Aborted by the stop, not ended at the request's limit (the code
        // says so); the bound only keeps a hang from passing unseen.
        EXPECT_EQ(code, kAborted);
        EXPECT_LT(Clock::now() - stop.at(), milliseconds(30000));
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(response.status, -1);
    }
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

// Under a stop the GET's pauses return at once and its retry loops end: after
// a refused connection or a not-ready answer, nothing more goes out.
TEST_P(TransportTest, AStopEndsTheGetRetriesAtOnce) {
    auto& server = Start(R"({"GET /redfish/v1/Busy": [{"status": 503}]})");
    std::vector<std::uint64_t> pauses;
    // The first pause is where the signal arrives.
    quon::testing::set_sleeper_for_testing([&pauses](std::uint64_t ms) {
        pauses.push_back(ms);
        quon::platform::request_stop();
    });
    struct Case {
        bool refused;
        int code;
    };
    for (const Case& c : {Case{true, 0xC000 | 7}, Case{false, 0xE1F7}}) {
        SCOPED_TRACE(c.refused ? "refused connection" : "503");
        quon::testing::reset_wait_clock_for_testing();
        pauses.clear();
        SocketInfo socket = socket_info();
        if (c.refused) socket.port = ClosedPort(GetParam());
        const std::size_t before = server.requests().size();
        HTTPResponse response;
        EXPECT_EQ(WYRCurlCommon::GetURL(socket, "/redfish/v1/Busy", OAuth(), &response, true),
                  c.code);
        EXPECT_EQ(pauses, Pauses(1));
        EXPECT_EQ(server.requests().size(), before + (c.refused ? 0 : 1));
    }
}

// Once a stop was requested no operation opens a connection: each says so in
// the trace, and a listener of our own on the controller's address sees no
// connection at all (redfish-sim would only see requests).
TEST_P(TransportTest, NoConnectionIsOpenedOnceAStopWasRequested) {
    Start();
    const fs::path image = work_dir() / "image.bin";
    write_text(image, "image");
    const Listener listener(GetParam());
    SocketInfo socket = socket_info();
    socket.port = listener.port();
    const HeaderMap headers = WYRCurlCommon::AddAuthHeader(OAuth());
    const CurlRequestInfo request = BuildCurlRequestInfo(socket, "/redfish/v1", "lo", OAuth());
    const char kNotStarted[] = "Transfer not started: a stop was requested";
    struct Case {
        const char* name;
        std::function<int(HTTPResponse&)> send;
        const char* trace;
    };
    const Case cases[] = {
        {"GET",
         [&](HTTPResponse& r) {
             return WYRCurlCommon::GetURL(socket, "/redfish/v1", OAuth(), &r, true);
         },
         "GET not sent: a stop was requested"},
        {"POST", [&](HTTPResponse& r) { return request.PostURL("{}", headers, &r); }, kNotStarted},
        {"PATCH", [&](HTTPResponse& r) { return request.PatchURL("{}", headers, &r); },
         kNotStarted},
        {"DELETE", [&](HTTPResponse& r) { return request.DeleteURL(headers, &r); }, kNotStarted},
        {"form upload",
         [&](HTTPResponse& r) { return request.FileUpload(image.string(), headers, &r); },
         kNotStarted},
        {"multipart upload",
         [&](HTTPResponse& r) {
             return request.MultipartFileUpload(image.string(), headers, &r, 1);
         },
         kNotStarted},
    };
    // The listener does see a request that is sent (ended by a short limit,
    // as the listener never answers).
    quon::redfish::testing::set_request_time_limit_for_testing(milliseconds(300));
    HTTPResponse sent;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket, "/redfish/v1", OAuth(), &sent, false), kTimedOut);
    ASSERT_EQ(listener.connections(), 1);

    quon::platform::request_stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceMark mark;
        HTTPResponse response;
        EXPECT_EQ(c.send(response), kAborted);
        EXPECT_NE(mark.text().find(c.trace), std::string::npos) << mark.text();
        EXPECT_EQ(listener.connections(), 1);
    }
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TransportTest, ::testing::Values("127.0.0.1", "::1"),
                         family_name);

}  // namespace
}  // namespace quon::redfish_test
