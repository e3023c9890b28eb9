// The firmware client against controllers that accept a request and then
// trickle their answer or never answer at all: tests/sim/redfish-client runs
// one operation with Basic authentication over loopback against redfish-sim
// (a child of the test on 127.0.0.1), and each run must end with the
// transport failure of its request, within the request's time limit. The
// limit is shortened with the client's test-only --request-limit-ms, or the
// product's own two minutes are run on a faster clock (Debian's faketime
// preload). Also here: a controller that echoes the credential reaches no
// file and no output line, and a password file that is a FIFO is refused at
// once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "redfish_client_runs.h"
#include "redfish_sim_process.h"

namespace quon::e2e {
namespace {

using std::chrono::milliseconds;

constexpr int kTimedOut = 0xC000 | 28;  // libcurl's CURLE_OPERATION_TIMEDOUT
// The product's limit of a request that is not an upload.
constexpr milliseconds kProductRequestLimit(120'000);
// Room beyond the time a run's requests were held that only keeps a hang
// from passing unseen: what shows how long they were held are the trace's
// lines.
constexpr milliseconds kHangGuard(60'000);

const char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const std::string kUser = "fwadmin";
const std::string kPassword = "Quon-slow-pass-5520";
const std::string kUpdateService = "/redfish/v1/UpdateService";

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

class SlowControllerE2E : public BasicClientRuns {
  protected:
    SlowControllerE2E() : BasicClientRuns(kUser, kPassword) {
        client_timeout_ = std::chrono::seconds(200);
    }

    // redfish-sim with the fixtures of a K17 Olvex, a readiness query that
    // answers "Ready", and the script's entry ("METHOD /path": [answers]) in
    // front of them.
    void serve(const std::string& entry_text) {
        BasicClientRuns::serve("olvex_k17",
                               script(entry_text.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{entry_text}));
    }

    // Requests the service held (silent or trickling) rather than answered.
    int held_requests() const {
        int held = 0;
        for (const auto& r : sim_->requests()) {
            if (r.outcome == "silent" || r.outcome == "trickling") ++held;
        }
        return held;
    }
};

// Each held request costs the run its time limit once and no more, and the
// operation ends with libcurl's time-out code. The inventory's request is
// not tried again; the update-service query, which the inventory's factory
// runs first, repeats a failed transfer a bounded number of times of its own.
TEST_F(SlowControllerE2E, HeldRequestsEndWithTheTransportFailureWithinTheirLimit) {
    const milliseconds limit(2000);
    struct Row {
        const char* name;
        std::string answer;  // of the request below
        const char* method;
        std::string path;
        bool factory;  // the factory's update-service query is held, not the operation's
    };
    const Row rows[] = {
        {"trickling inventory", R"({"trickle_ms": 200})", "GET", kK17Inventory, false},
        {"silent inventory", R"({"silent": true})", "GET", kK17Inventory, false},
        {"silent update service", R"({"silent": true})", "GET", kUpdateService, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve(entry(row.method, row.path, row.answer));
        const ClientRun run =
            client({"inventory"}, {"--request-limit-ms", std::to_string(limit.count())});
        const int held = held_requests();
        if (row.factory) {
            // The factory reports the service information it could not read.
            EXPECT_EQ(run.step, "factory") << run.describe();
            EXPECT_NE(run.raw.exit_code, 0) << run.describe();
            EXPECT_GE(held, 1) << listing(requests());
            EXPECT_TRUE(has(read_file(trace_).value_or(""), "curl error code for conversion = 28"));
        } else {
            EXPECT_EQ(run.code, kTimedOut) << run.describe();
            EXPECT_EQ(run.raw.exit_code, 1) << run.describe();
            EXPECT_EQ(held, 1) << listing(requests());
        }
        EXPECT_GE(run.took, limit) << run.describe();
        // Each held request ended at its limit, once: none waited longer.
        const std::string trace = read_file(trace_).value_or("");
        EXPECT_EQ(occurrences(trace, "Transfer ended by its time limit of 2000 ms"), held) << trace;
    }
}

// The product's own limit, two minutes, on a clock sixty times as fast: the
// run ends after about two seconds, however long the answer claims to be.
TEST_F(SlowControllerE2E, TheProductsOwnLimitEndsATricklingAnswer) {
    ASSERT_TRUE(fs::exists(kFakeTimeLibrary))
        << "this run needs Debian's faketime package: " << kFakeTimeLibrary;
    // Fast enough that libcurl's low-speed rule (1 byte/s) never applies.
    serve(entry("GET", kK17Inventory, R"({"trickle_ms": 10})"));
    const int factor = 60;
    const ClientRun run = client({"inventory"}, {},
                                 {"env", std::string("LD_PRELOAD=") + kFakeTimeLibrary,
                                  "FAKETIME=+0 x" + std::to_string(factor)});
    EXPECT_EQ(run.code, kTimedOut) << run.describe();
    EXPECT_EQ(held_requests(), 1) << listing(requests());
    const milliseconds faked = kProductRequestLimit / factor;
    EXPECT_GE(run.took, faked) << run.describe();
    // The trace below shows the limit that ended it; the bound only keeps a
    // hang from passing unseen.
    EXPECT_LT(run.took, faked + kHangGuard) << run.describe();
    EXPECT_TRUE(
        has(read_file(trace_).value_or(""), "Transfer ended by its time limit of 120000 ms"))
        << read_file(trace_).value_or("");
}

// A controller that hands the credential back, in device names, a version
// and an answer the trace carries, gets it masked in every output line and
// in the trace; no file the run wrote holds it.
TEST_F(SlowControllerE2E, EchoedCredentialsReachNoFileAndNoOutputLine) {
    const std::string credential = base64(kUser + ":" + kPassword);
    const std::string inventory = R"({"body": {"Members": [
        {"ElementName": ")" + kPassword +
                                  R"(", "Status": "Installed", "Version": "Basic )" + credential +
                                  R"(", "ComponentID": "101", "ComponentType": "FRMW",
         "DeviceID": "16D7", "SubDeviceID": "0412", "VendorID": "FFFF", "SubVendorID": "FFFF"}]}})";
    serve(entry("GET", kK17Inventory, inventory));
    const ClientRun run = client({"inventory"}, {});
    EXPECT_EQ(run.code, 0) << run.describe();
    ASSERT_EQ(run.lines.size(), 2u) << run.describe();
    EXPECT_TRUE(has(run.lines[0], R"("elementName":"<redacted>")")) << run.lines[0];
    EXPECT_TRUE(has(run.lines[0], R"("version":"Basic <redacted>")")) << run.lines[0];
    const std::string trace = read_file(trace_).value_or("");
    EXPECT_TRUE(has(trace, "QuonSoftwareInventory response")) << trace;
    for (const std::string& secret : {kPassword, credential}) {
        EXPECT_FALSE(has(run.raw.out + run.raw.err, secret)) << run.describe();
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            if (!entry.is_regular_file() || entry.path() == password_file_) continue;
            EXPECT_FALSE(has(read_file(entry.path()).value_or(""), secret)) << entry.path();
        }
    }
}

// A password file that is a FIFO no writer opens: refused at once, as any
// file that is not a regular one, instead of waiting in open for ever.
TEST_F(SlowControllerE2E, APasswordFifoIsRefusedAtOnce) {
    serve("");
    const fs::path fifo = work_ / "password-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An open that waited for a writer would wait for ever: the run's
    // time-out is the hang guard.
    Result r =
        run_host({QUON_REDFISH_CLIENT, "--basic", kUser, "--password-file", fifo.string(), "--host",
                  "127.0.0.1", "--port", std::to_string(sim_->port()), "inventory"},
                 {.timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 125) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "is not a regular file")) << r.err;
    EXPECT_TRUE(sim_->requests().empty());
}

}  // namespace
}  // namespace quon::e2e
