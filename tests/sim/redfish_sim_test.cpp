// redfish-sim checked from outside: curl as the HTTPS client, python3 and
// sha256sum as oracles for the record file, the program run as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redfish_sim_process.h"
#include "support/fork_flushed.h"

namespace {

namespace fs = std::filesystem;
using quon::testing::RedfishSimOptions;
using quon::testing::RedfishSimProcess;
using quon::testing::RedfishSimRequest;

// exit_code stays -1 when the child did not exit normally, for example when a signal killed it.
struct ProgramRun {
    int exit_code = -1;
    std::string output;
};

// Runs a program from an argument vector; standard output (and error, when
// asked) is collected through a file.
ProgramRun run(const std::vector<std::string>& args, const fs::path& dir,
               bool with_stderr = false) {
    // Every run in one folder writes the same file, so runs there go one after another.
    const fs::path out = dir / "run-output";
    std::vector<char*> argv;
    // execv wants writable char pointers, and the copy keeps the strings alive until the exec.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::quon::testing::fork_flushed();
    // In the child, standard output goes to the file and standard error either joins it or goes to
    // /dev/null.
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        if (with_stderr) {
            ::dup2(fd, 2);
        } else {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent waits for the child; exit code 127 means the exec itself failed.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

struct Reply {
    int curl_exit = -1;
    int status = 0;
    std::string body;
    std::string headers;
};

// curl -k against the service; the status comes last on its own line.
Reply curl(const RedfishSimProcess& sim, const std::string& path,
           std::vector<std::string> options = {}) {
    const fs::path headers = sim.dir() / "curl-headers";
    // -D saves the response headers to a file. -w prints a newline and the status after the body,
    // so the status is always the last line. When no response came, curl prints 000 there, which
    // atoi turns into 0.
    std::vector<std::string> args = {"/usr/bin/curl",  "-sk", "--max-time",    "20", "-D",
                                     headers.string(), "-w",  "\n%{http_code}"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(sim.url(path));
    ProgramRun r = run(args, sim.dir());
    Reply reply;
    reply.curl_exit = r.exit_code;
    // Example: the output "gone\n404" splits into the body "gone" and the status 404. A body
    // ending in a newline keeps that newline.
    const auto last = r.output.rfind('\n');
    if (last != std::string::npos) {
        reply.body = r.output.substr(0, last);
        reply.status = std::atoi(r.output.c_str() + last + 1);
    }
    std::ifstream in(headers, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    reply.headers = text.str();
    return reply;
}

// Binding ::1 with port 0, without listening, shows whether the host has an IPv6 loopback at all.
bool ipv6_loopback_usable() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A fixed seed gives the same bytes on every run. Each byte is the low eight bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the hash.
std::string sha256_of(const fs::path& file, const fs::path& dir) {
    ProgramRun r = run({"/usr/bin/sha256sum", file.string()}, dir);
    return r.output.substr(0, 64);
}

class RedfishSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place; the folder is removed whole in TearDown.
        char pattern[] = "/tmp/redfish-sim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path write_file(const std::string& name, const std::string& content) {
        const fs::path path = scratch_ / name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete when its path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    fs::path scratch_;
};

class RedfishSimAddressTest : public RedfishSimTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(RedfishSimAddressTest, ServesFixturesOnTheGivenAddress) {
    const std::string address = GetParam();
    if (address == "::1" && !ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 loopback";
    RedfishSimOptions options;
    options.listen = address;
    // Each fixture maps a URI path to the JSON served for GET on it.
    options.fixtures = {{"/redfish/v1", R"({"Id":"RootService","Name":"Root"})"},
                        {"/redfish/v1/Systems/1", R"({"Id":"1"})"}};
    RedfishSimProcess sim(options);
    ASSERT_GT(sim.port(), 0);

    Reply root = curl(sim, "/redfish/v1");
    EXPECT_EQ(root.curl_exit, 0);
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, R"({"Id":"RootService","Name":"Root"})");
    EXPECT_NE(root.headers.find("Content-Type: application/json"), std::string::npos)
        << root.headers;
    // A trailing slash reaches the same fixture, since empty path parts are skipped.
    EXPECT_EQ(curl(sim, "/redfish/v1/Systems/1/").body, R"({"Id":"1"})");

    Reply missing = curl(sim, "/redfish/v1/Nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("\"error\""), std::string::npos) << missing.body;
    // A path that climbs out of the fixture folder is simply unknown.
    EXPECT_EQ(curl(sim, "/redfish/v1/Systems/1/../../../../etc", {"--path-as-is"}).status, 404);

    // The fixture exists, so POST and DELETE get 405 rather than 404.
    Reply post = curl(sim, "/redfish/v1", {"-X", "POST", "-d", "{}"});
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(curl(sim, "/redfish/v1", {"-X", "DELETE"}).status, 405);

    // Six requests in order: root, Systems/1/, the missing one, the climbing one, POST and DELETE,
    // so index 4 is the POST.
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/redfish/v1");
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].outcome, "answered");
    // curl connects over loopback, so the client address equals the listen address.
    EXPECT_EQ(requests[0].remote_addr, address);
    EXPECT_EQ(requests[0].header("host"), sim.url_host() + ":" + std::to_string(sim.port()));
    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].body, "{}");
    EXPECT_EQ(requests[4].status, 405);
}

// Every test of the suite runs once on each loopback address.
INSTANTIATE_TEST_SUITE_P(Loopback, RedfishSimAddressTest, ::testing::Values("127.0.0.1", "::1"));

// The addresses a controller's USB network interface uses, a link-local IPv4
// address and an IPv6 link-local address with its scope, inside a network
// namespace of the test's own.
TEST_F(RedfishSimTest, ListensOnLinkLocalAddressesInANamespace) {
    // ip may live in either folder depending on the distribution, so both are accepted.
    const bool have_ip = ::access("/usr/sbin/ip", X_OK) == 0 || ::access("/usr/bin/ip", X_OK) == 0;
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 || !have_ip) {
        GTEST_SKIP() << "needs root, unshare and ip";
    }
    // Making a namespace is tried first, so that a host that forbids it skips the test instead of
    // failing it.
    if (run({"/usr/bin/unshare", "--net", "/bin/true"}, scratch_).exit_code != 0) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    // The fixture serves /redfish/v1 from the test's folder inside the namespace.
    const fs::path fixture = scratch_ / "fixtures" / "redfish" / "v1";
    fs::create_directories(fixture);
    std::ofstream(fixture / "index.json") << R"({"Id":"RootService"})";
    const std::string dir = scratch_.string();
    // "start ADDR TAG" runs the program on ADDR in the background and sets P to its port.
    const std::string script =
        "set -u; ip link set lo up && ip addr add fe80::1/64 dev lo nodad && "
        "ip addr add 169.254.0.1/32 dev lo || exit 98\n"
        "start() { '" +
        std::string(QUON_REDFISH_SIM) + "' --listen \"$1\" --cert-dir '" + dir +
        "/cert' --fixtures '" + dir + "/fixtures' > '" + dir +
        "/out-'\"$2\" 2>&1 & pids=\"${pids:-} $!\"\n"
        "  for i in $(seq 100); do read -r w P 2>/dev/null < '" +
        dir +
        "/out-'\"$2\" && [ \"$w\" = port ] && return 0; sleep 0.1; done; return 1; }\n"
        "get() { curl -sSk --max-time 20 \"$1\"; echo; }\n"
        "start 'fe80::1%lo' 6 || exit 97; get \"https://[fe80::1%25lo]:$P/redfish/v1\"\n"
        "start 169.254.0.1 4 || exit 96; get \"https://169.254.0.1:$P/redfish/v1\"\n"
        "kill $pids; wait\n";
    // The script runs in a fresh network namespace with standard error kept. Exit codes 98, 97 and
    // 96 tell which step failed: the addresses, the IPv6 start, or the IPv4 start. start polls
    // each program's output up to 100 times, 0.1 s apart, for a first line "port N". The IPv6 URL
    // writes the scope's '%' as %25.
    ProgramRun r = run({"/usr/bin/unshare", "--net", "/bin/bash", "-c", script}, scratch_, true);
    // What the two programs said, for a request that failed.
    std::string said;
    // Both programs' outputs are added to each failure message.
    for (const char* tag : {"6", "4"}) {
        std::ifstream in(scratch_ / (std::string("out-") + tag));
        said += std::string("\n--- out-") + tag + ":\n" +
                std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(r.exit_code, 0) << r.output << said;
    // Each get echoes a newline after the body, so two good answers give two lines.
    EXPECT_EQ(r.output, "{\"Id\":\"RootService\"}\n{\"Id\":\"RootService\"}\n") << said;
    // Each program announced its own port in a file of its own.
    EXPECT_NE(said.find("--- out-6:\nport "), std::string::npos) << said;
    EXPECT_NE(said.find("--- out-4:\nport "), std::string::npos) << said;
}

TEST_F(RedfishSimTest, AnnouncesThePortItListensOn) {
    int picked = 0;
    {
        // Without a port option the program picks a free one and announces it.
        RedfishSimProcess sim;  // port 0: the program picks one
        picked = sim.port();
        ASSERT_GT(picked, 0);
        EXPECT_EQ(curl(sim, "/redfish/v1").status, 404);
        // stop returns a wait status, which must show a normal exit with 0.
        const int status = sim.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The same port asked for by number is announced the same way.
    RedfishSimOptions options;
    // The port freed a moment ago is asked for by number and must be announced as it is.
    options.port = picked;
    RedfishSimProcess again(options);
    EXPECT_EQ(again.port(), picked);
    EXPECT_EQ(curl(again, "/redfish/v1").status, 404);
}

TEST_F(RedfishSimTest, ScriptedSequencesRunInOrderAndRepeatTheLast) {
    RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1/TaskService/Tasks/7", R"({"Fixture":true})"}};
    // The fixture for the task path is never served, since the script's key matches that path
    // first.
    options.script = R"({
      "GET /redfish/v1/TaskService/Tasks/7": [
        {"status": 503},
        {"status": 404, "headers": {"ETag": "\"v1\""}, "body": "gone"},
        {"status": 200, "body": {"TaskState": "Completed"}, "delay_ms": 300}],
      "PATCH /redfish/v1/UpdateService": [
        {"status": 204, "headers": {"Content-Type": "text/plain", "ETag": "W/\"9\""}}]
    })";
    RedfishSimProcess sim(options);
    const std::string task = "/redfish/v1/TaskService/Tasks/7";

    // The first two calls consume 503 and the 404 with its body and ETag; after that the third
    // answer repeats.
    EXPECT_EQ(curl(sim, task).status, 503);
    Reply second = curl(sim, task);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.body, "gone");
    EXPECT_NE(second.headers.find("ETag: \"v1\""), std::string::npos) << second.headers;
    // Twice, to show the last answer repeats. Each call takes at least delay_ms, and the JSON body
    // comes back as compact text with the default type.
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Reply last = curl(sim, task);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(last.status, 200);
        EXPECT_EQ(last.body, R"({"TaskState":"Completed"})");
        EXPECT_NE(last.headers.find("Content-Type: application/json"), std::string::npos);
    }
    // The PATCH answer has no body but an explicit Content-Type, so only the ETag is checked among
    // its headers.
    Reply patch =
        curl(sim, "/redfish/v1/UpdateService",
             {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary",
              R"({"HttpPushUriOptions":{"HttpPushUriApplyTime":{"ApplyTime":"OnReset"}}})"});
    EXPECT_EQ(patch.status, 204);
    EXPECT_NE(patch.headers.find("ETag: W/\"9\""), std::string::npos) << patch.headers;

    auto requests = sim.requests();
    // Two calls, two looped calls and the PATCH make five, so index 4 is the PATCH.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4].method, "PATCH");
    EXPECT_EQ(requests[4].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[4].body,
              R"({"HttpPushUriOptions":{"HttpPushUriApplyTime":{"ApplyTime":"OnReset"}}})");
}

TEST_F(RedfishSimTest, ScriptStateCarriesPositionsAcrossARestart) {
    const fs::path state = scratch_ / "script-state.json";
    RedfishSimOptions options;
    options.script = R"({
      "GET /redfish/v1/TaskService/Tasks/1": [{"status": 503}, {"status": 202}, {"status": 200}],
      "GET /redfish/v1/Other": [{"status": 404}]})";
    // --script-state names the file that keeps positions between runs.
    options.extra_args = {"--script-state", state.string()};
    const std::string task = "/redfish/v1/TaskService/Tasks/1";
    {
        RedfishSimProcess first(options);
        // After these two calls the saved position of the task key is 2.
        EXPECT_EQ(curl(first, task).status, 503);
        EXPECT_EQ(curl(first, task).status, 202);
    }
    {
        // Started again, it goes on where the first one stopped, and stays at
        // the last answer.
        RedfishSimProcess second(options);
        // Position 2 is the last answer, so it repeats.
        EXPECT_EQ(curl(second, task).status, 200);
        EXPECT_EQ(curl(second, task).status, 200);
        // The other key, saved at 0, is at its only answer.
        EXPECT_EQ(curl(second, "/redfish/v1/Other").status, 404);
    }
    fs::remove(state);
    // Without the state file every sequence starts over at its first answer.
    RedfishSimProcess fresh(options);
    EXPECT_EQ(curl(fresh, task).status, 503);

    // A state that is no state refuses the start.
    std::ofstream(state, std::ios::trunc) << "[1, 2]";
    // "[1, 2]" is JSON but not an object, so the positions cannot be read and the program refuses
    // to start; the process wrapper throws.
    EXPECT_THROW(RedfishSimProcess broken(options), std::runtime_error);
}

TEST_F(RedfishSimTest, ScriptedDropClosesTheConnectionUnanswered) {
    RedfishSimOptions options;
    // The drop comes first; the second request gets the repeating 200.
    options.script = R"({"POST /redfish/v1/Actions/Reset": [{"drop": true}, {"status": 200}]})";
    RedfishSimProcess sim(options);
    Reply dropped = curl(sim, "/redfish/v1/Actions/Reset", {"-d", R"({"ResetType":"On"})"});
    // curl fails without any response, and the missing status reads as 0.
    EXPECT_NE(dropped.curl_exit, 0);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(curl(sim, "/redfish/v1/Actions/Reset", {"-d", "{}"}).status, 200);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].outcome, "dropped");
    // A dropped request records no status, yet its body is recorded because the body is read
    // before the answer is chosen.
    EXPECT_EQ(requests[0].status, 0);
    EXPECT_EQ(requests[0].body, R"({"ResetType":"On"})");
    EXPECT_EQ(requests[1].outcome, "answered");
}

TEST_F(RedfishSimTest, SilentAnswerReadsTheRequestAndNeverAnswers) {
    RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1", "{}"}};
    // The fixture for /redfish/v1 shows the service still serves other paths afterwards.
    options.script = R"({"POST /redfish/v1/Hang": [{"silent": true}, {"status": 200}]})";
    RedfishSimProcess sim(options);
    const auto start = std::chrono::steady_clock::now();
    Reply held = curl(sim, "/redfish/v1/Hang", {"--max-time", "2", "-d", R"({"a":1})"});
    const auto took = std::chrono::steady_clock::now() - start;
    // Exit code 28 is curl's own time-out.
    EXPECT_EQ(held.curl_exit, 28);  // curl's own time limit ended it
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.headers, "");
    // 1900 ms, not 2000, leaves room for timer slack around curl's two seconds.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    // The client's going away frees the service for the next request.
    EXPECT_EQ(curl(sim, "/redfish/v1/Hang", {"-d", "{}"}).status, 200);
    // A fixture request after the held one still gets its answer.
    EXPECT_EQ(curl(sim, "/redfish/v1").status, 200);

    auto requests = sim.requests();
    // The held request, the second POST and the GET make three records.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].outcome, "silent");
    EXPECT_EQ(requests[0].status, 0);
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[1].outcome, "answered");
}

TEST_F(RedfishSimTest, TrickleSendsTheHeadersAtOnceThenOneByteAPeriod) {
    RedfishSimOptions options;
    // Slow keeps the default announced length of 100000000; Short announces 5 bytes and a type of
    // its own.
    options.script = R"({
      "GET /redfish/v1/Slow": [{"trickle_ms": 200, "headers": {"ETag": "\"t\""}}],
      "GET /redfish/v1/Short": [{"trickle_ms": 50, "announced_length": 5, "status": 202,
                                 "headers": {"Content-Type": "text/plain"}}]})";
    RedfishSimProcess sim(options);

    Reply slow = curl(sim, "/redfish/v1/Slow", {"--max-time", "2"});
    EXPECT_EQ(slow.curl_exit, 28);
    // The status and headers arrive at once, although the body never completes.
    EXPECT_EQ(slow.status, 200);
    EXPECT_NE(slow.headers.find("Content-Length: 100000000"), std::string::npos) << slow.headers;
    EXPECT_NE(slow.headers.find("ETag: \"t\""), std::string::npos) << slow.headers;
    // About ten bytes in two seconds, never the announced length.
    EXPECT_GE(slow.body.size(), 5u);
    // Two seconds at one byte per 200 ms is about ten bytes; 5 to 12 leaves room for timing slop.
    EXPECT_LE(slow.body.size(), 12u);
    // Every trickled byte is a space.
    EXPECT_EQ(slow.body.find_first_not_of(' '), std::string::npos) << slow.body;

    // A short announced length completes: five bytes, a quarter of a second.
    const auto start = std::chrono::steady_clock::now();
    Reply short_body = curl(sim, "/redfish/v1/Short");
    // Five bytes 50 ms apart take about 250 ms; the bound of 200 ms allows for when the first byte
    // goes out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(short_body.curl_exit, 0);
    EXPECT_EQ(short_body.status, 202);
    EXPECT_EQ(short_body.body, "     ");
    EXPECT_NE(short_body.headers.find("Content-Type: text/plain"), std::string::npos);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].outcome, "trickling");
    // A trickle without a status records the default 200.
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[1].status, 202);
}

// A held connection never keeps the service from stopping, and the client
// sees its connection end with it.
TEST_F(RedfishSimTest, StoppingEndsHeldConnectionsPromptly) {
    // Both kinds that hold a connection must give way to a stop.
    const char* const answers[] = {R"({"silent": true})", R"({"trickle_ms": 300})"};
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        RedfishSimOptions options;
        // A one-answer script, so every request to the path is held.
        options.script = std::string(R"({"GET /redfish/v1/Held": [)") + answer + "]}";
        RedfishSimProcess sim(options);
        const fs::path out = scratch_ / "held-output";
        // curl runs in its own child rather than through run(), because it must still be held
        // while the service stops. Its 60 s limit is far beyond any expected stop.
        std::vector<std::string> args = {"/usr/bin/curl",
                                         "-sk",
                                         "--max-time",
                                         "60",
                                         "-o",
                                         out.string(),
                                         sim.url("/redfish/v1/Held")};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t client = ::quon::testing::fork_flushed();
        ASSERT_GE(client, 0);
        if (client == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Wait until the service holds the request.
        for (int i = 0; i < 200 && sim.requests().empty(); ++i) {
            // Up to 200 rounds of 25 ms, five seconds in all, until the record shows the held
            // request; the record is written before the hold begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(sim.requests().size(), 1u);
        const auto start = std::chrono::steady_clock::now();
        // The stop itself must end with exit code 0, and not hang on the held worker.
        const int status = sim.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        int client_status = 0;
        ASSERT_EQ(::waitpid(client, &client_status, 0), client);
        // The connection ended under the client, which did not wait for its
        // own time-out (curl's 28); the bound only keeps a hang from passing
        // unseen, far below that time-out's 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
        // A non-zero exit other than 28 means the connection broke under curl rather than running
        // out its time.
        EXPECT_TRUE(WIFEXITED(client_status) && WEXITSTATUS(client_status) != 0);
        EXPECT_NE(WEXITSTATUS(client_status), 28) << "the client ran into its own time-out";
    }
}

TEST_F(RedfishSimTest, DownTimeClosesConnectionsThenServes) {
    RedfishSimOptions options;
    // 3000 ms of down time from the start of the clock.
    options.down_ms = 3000;
    options.fixtures = {{"/redfish/v1", "{}"}};
    RedfishSimProcess sim(options);
    // The down time starts just before the port is announced.
    const auto announced = std::chrono::steady_clock::now();
    Reply early = curl(sim, "/redfish/v1");
    // The down window closes 3 s after the announcement; if the first request took longer than 2.5
    // s, it can no longer be told apart from a late one.
    if (std::chrono::steady_clock::now() - announced > std::chrono::milliseconds(2500)) {
        GTEST_SKIP() << "the machine is too slow for this check";
    }
    // The connection was shut without a status line.
    EXPECT_NE(early.curl_exit, 0);
    EXPECT_EQ(early.status, 0);
    // 3.1 s after the announcement, the down time is over.
    std::this_thread::sleep_until(announced + std::chrono::milliseconds(3100));
    EXPECT_EQ(curl(sim, "/redfish/v1").status, 200);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].outcome, "down");
    EXPECT_EQ(requests[1].outcome, "answered");
}

TEST_F(RedfishSimTest, BearerTokenMustBeTheOneHandedOutLast) {
    // The token file does not exist yet, so every bearer token is refused.
    const fs::path token = scratch_ / "token";
    RedfishSimOptions options;
    options.token_file = token;
    options.fixtures = {{"/redfish/v1/Managers/bmc", R"({"Id":"bmc"})"}};
    RedfishSimProcess sim(options);
    const std::string uri = "/redfish/v1/Managers/bmc";

    // Nothing handed out yet.
    EXPECT_EQ(curl(sim, uri, {"-H", "Authorization: bearer abc"}).status, 401);
    // The trailing newline is trimmed by the service, so "abc" is the valid token.
    write_file("token", "abc\n");
    struct Case {
        const char* header;
        int status;
    };
    // The scheme is matched case-insensitively; a near or shorter token, another scheme, a scheme
    // without credentials, or no Authorization header at all gives 401.
    const Case cases[] = {
        {"Authorization: bearer abc", 200},
        {"Authorization:bearer abc", 200},  // no blank after the colon
        {"Authorization: Bearer abc", 200},
        {"Authorization: BEARER abc", 200},
        {"Authorization: bearer abd", 401},
        {"Authorization: bearer ab", 401},
        {"Authorization: basic abc", 401},
        {"Authorization: bearer", 401},
        {"X-Other: 1", 401},
    };
    for (const Case& c : cases) {
        Reply reply = curl(sim, uri, {"-H", c.header});
        EXPECT_EQ(reply.status, c.status) << c.header;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, R"({"Id":"bmc"})");
        }
    }
    // A new hand-out makes the old token worthless at once.
    write_file("token", "fresh-token-2");
    // The file is read on every request, so the new content takes effect without a restart.
    EXPECT_EQ(curl(sim, uri, {"-H", "Authorization: bearer abc"}).status, 401);
    EXPECT_EQ(curl(sim, uri, {"-H", "Authorization: bearer fresh-token-2"}).status, 200);

    auto requests = sim.requests();
    // One call before the token, nine cases and two after make 12.
    ASSERT_EQ(requests.size(), 12u);
    EXPECT_EQ(requests.back().header("authorization"), "bearer fresh-token-2");
}

TEST_F(RedfishSimTest, BasicCredentialsAreChecked) {
    RedfishSimOptions options;
    // The password holds a colon and a blank; the service splits at the first colon.
    options.basic = std::make_pair(std::string("operator"), std::string("p:ss word"));
    options.fixtures = {{"/redfish/v1", "{}"}};
    RedfishSimProcess sim(options);
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    // The user is compared exactly, so "Operator" fails. An empty password, no credentials, and
    // text that is not valid base64 are each refused.
    const Case cases[] = {
        {{"-u", "operator:p:ss word"}, 200},
        {{"-u", "operator:p:ss wor"}, 401},
        {{"-u", "Operator:p:ss word"}, 401},
        {{"-u", "operator:"}, 401},
        {{}, 401},
        {{"-H", "Authorization: Basic !!!!"}, 401},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(curl(sim, "/redfish/v1", c.options).status, c.status)
            << (c.options.empty() ? "" : c.options.back());
    }
}

TEST_F(RedfishSimTest, MultipartPartsAreRecordedInArrivalOrder) {
    RedfishSimOptions options;
    options.script = R"({"POST /redfish/v1/UpdateService/upload": [{"status": 202}]})";
    RedfishSimProcess sim(options);
    // A 300 KiB random file and a 5000-byte text give a binary part and a long text part.
    const fs::path image = write_file("image.bin", random_bytes(300 * 1024, 7));
    const std::string long_text(5000, 'x');
    const fs::path notes = write_file("notes.txt", long_text);

    // The parts are sent as b, a, UpdateParameters and notes, an order that sorting by name would
    // change. '@' uploads a file with its name, while '<' sends the file's content as a plain
    // value.
    Reply reply = curl(sim, "/redfish/v1/UpdateService/upload",
                       {"-F", "b=first", "-F", "a=@" + image.string(), "-F",
                        R"(UpdateParameters={"Targets":[]};type=application/json)", "-F",
                        "notes=<" + notes.string()});
    EXPECT_EQ(reply.status, 202);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RedfishSimRequest& r = requests[0];
    EXPECT_TRUE(r.multipart);
    // A multipart request is recorded as parts, without a whole body.
    EXPECT_FALSE(r.body.has_value());
    ASSERT_EQ(r.parts.size(), 4u);
    EXPECT_EQ(r.parts[0].name, "b");
    EXPECT_EQ(r.parts[0].text, "first");
    EXPECT_EQ(r.parts[0].length, 5u);
    EXPECT_EQ(r.parts[1].name, "a");
    EXPECT_EQ(r.parts[1].filename, "image.bin");
    EXPECT_EQ(r.parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(r.parts[1].length, 300u * 1024);
    EXPECT_EQ(r.parts[1].sha256, sha256_of(image, scratch_));
    // The random binary part is recorded by length and hash only, without text.
    EXPECT_FALSE(r.parts[1].text.has_value());
    EXPECT_EQ(r.parts[2].name, "UpdateParameters");
    EXPECT_EQ(r.parts[2].content_type, "application/json");
    EXPECT_EQ(r.parts[2].text, R"({"Targets":[]})");
    EXPECT_EQ(r.parts[3].name, "notes");
    EXPECT_EQ(r.parts[3].length, 5000u);
    // The text is kept only up to 4096 bytes, while length and hash cover all 5000.
    EXPECT_EQ(r.parts[3].text, long_text.substr(0, 4096));
    EXPECT_EQ(r.parts[3].sha256, sha256_of(notes, scratch_));
}

TEST_F(RedfishSimTest, RedirectIsAnsweredNotFollowed) {
    RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1/Managers/bmc", R"({"Id":"bmc"})"}};
    // The script answers the redirect; the target is a fixture.
    options.script =
        R"({"GET /redfish/v1/Managers/1": [{"status": 301, "headers": {"Location": "/redfish/v1/Managers/bmc"}}]})";
    RedfishSimProcess sim(options);

    Reply plain = curl(sim, "/redfish/v1/Managers/1");
    EXPECT_EQ(plain.status, 301);
    EXPECT_NE(plain.headers.find("Location: /redfish/v1/Managers/bmc"), std::string::npos)
        << plain.headers;
    // With -L curl makes a second request to the Location, so this reply is the fixture's.
    Reply followed = curl(sim, "/redfish/v1/Managers/1", {"-L"});
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, R"({"Id":"bmc"})");

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Records 1 and 2 are the two requests of the followed call.
    EXPECT_EQ(requests[1].path, "/redfish/v1/Managers/1");
    EXPECT_EQ(requests[2].path, "/redfish/v1/Managers/bmc");
}

TEST_F(RedfishSimTest, RecordLinesAreJsonForAnyRequest) {
    RedfishSimOptions options;
    RedfishSimProcess sim(options);
    // The random bytes and a trailing NUL make the body unlike text.
    const std::string binary = random_bytes(1000, 3) + std::string(1, '\0');
    const fs::path small_binary = write_file("small.bin", binary);
    const fs::path large_text = write_file("large.txt", std::string(70 * 1024, 'y'));

    // The query keeps its percent-encoding; one header holds bytes that are not valid UTF-8,
    // another a quote and a backslash.
    curl(sim, "/redfish/v1/x?$expand=.&a=%20b",
         {"-H", "X-Odd: caf\xc3\xa9 \xff\xfe", "-H", "X-Quote: \"q\"\\"});
    curl(sim, "/raw", {"--data-binary", "@" + small_binary.string()});
    curl(sim, "/raw", {"--data-binary", "@" + large_text.string()});
    curl(sim, "/raw", {"-X", "PUT", "--data-binary", "line1\nline2\t\"end\""});

    // python3 reads every line as JSON: the record is valid UTF-8 and escaped.
    ProgramRun check = run({"/usr/bin/python3", "-c",
                            "import json,sys\n"
                            "lines=open(sys.argv[1],'rb').read().decode('utf-8').split('\\n')\n"
                            "assert lines[-1]==''\n"
                            "print(len([json.loads(l) for l in lines[:-1]]))",
                            sim.record_file().string()},
                           scratch_, true);
    // Decoding as UTF-8 fails on any invalid byte and json.loads on any bad escape, so exit 0 and
    // "4" mean every line is valid.
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(check.output, "4\n");

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].query, "$expand=.&a=%20b");
    EXPECT_EQ(requests[0].header("X-Quote"), "\"q\"\\");
    // Only the first five bytes, the valid UTF-8 start "café", are compared.
    EXPECT_EQ(requests[0].header("X-Odd").substr(0, 5), "caf\xc3\xa9");
    // The binary body has no text, but its length and hash match the file.
    EXPECT_FALSE(requests[1].body.has_value());
    EXPECT_EQ(requests[1].body_length, binary.size());
    EXPECT_EQ(requests[1].body_sha256, sha256_of(small_binary, scratch_));
    // The 70 KiB text body also has no text, only its length and hash.
    EXPECT_FALSE(requests[2].body.has_value());
    EXPECT_EQ(requests[2].body_length, 70u * 1024);
    EXPECT_EQ(requests[2].body_sha256, sha256_of(large_text, scratch_));
    EXPECT_EQ(requests[3].method, "PUT");
    // The PUT body keeps its newline, tab and quotes.
    EXPECT_EQ(requests[3].body, "line1\nline2\t\"end\"");
}

TEST_F(RedfishSimTest, BadArgumentsAreRefused) {
    // Each script breaks one rule of the script parser.
    const fs::path script = write_file("bad-script.json", R"({"GET /x": [{"status": "two"}]})");
    const fs::path no_key = write_file("bad-key.json", R"({"/x": [{}]})");
    const fs::path lone_length =
        write_file("bad-length.json", R"({"GET /x": [{"announced_length": 5}]})");
    const fs::path two_kinds =
        write_file("bad-kinds.json", R"({"GET /x": [{"silent": true, "drop": true}]})");
    const fs::path zero_trickle =
        write_file("bad-trickle.json", R"({"GET /x": [{"trickle_ms": 0}]})");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const std::string certs = (scratch_ / "cert").string();
    // Argument errors end with 2: a name instead of an address, no certificate folder, a port
    // above 65535, an unknown option, and --basic without its password file. Startup failures end
    // with 1: each bad script, and an address this host does not have.
    const Case cases[] = {
        {{"--listen", "localhost", "--cert-dir", certs}, 2},
        {{"--listen", "127.0.0.1"}, 2},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--port", "70000"}, 2},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--bogus", "1"}, 2},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--basic", "nopassfile"}, 2},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--script", script.string()}, 1},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--script", no_key.string()}, 1},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--script", lone_length.string()}, 1},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--script", two_kinds.string()}, 1},
        {{"--listen", "127.0.0.1", "--cert-dir", certs, "--script", zero_trickle.string()}, 1},
        {{"--listen", "192.0.2.1", "--cert-dir", certs}, 1},  // not an address of this host
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {QUON_REDFISH_SIM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = run(args, scratch_, true);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        // Every refusal names the program on its output.
        EXPECT_NE(r.output.find("redfish-sim: "), std::string::npos) << r.output;
    }
}

}  // namespace
