// redfish-sim: a simulated Redfish service over HTTPS for the Redfish tests.
//
//   redfish-sim --listen ADDR --cert-dir DIR [--port N] [--fixtures DIR]
//               [--script FILE] [--record FILE] [--token-file FILE]
//               [--basic USER:PASSFILE] [--down-ms N] [--script-state FILE]
//
// --listen    the one address to listen on: an IPv4 or IPv6 literal, an IPv6
//             link-local address may carry its scope ("fe80::1%eth0").
// --port      TCP port; 0 (the default) picks a free one. Either way the first
//             line on standard output is "port N" once the socket listens.
// --cert-dir  holds cert.pem and key.pem; a self-signed certificate (EC P-256,
//             valid one day) is made there when they are missing.
// --fixtures  GET /a/b answers DIR/a/b/index.json as application/json; a path
//             without a file gets 404, other methods on a fixture path 405.
// --script    scripted answers per "METHOD /path", silent and trickling ones
//             among them (see redfish_sim_script.h);
//             they take precedence over fixtures. A request refused with 401
//             consumes none.
// --record    one JSON line per request (see redfish_sim_record.h), appended.
// --token-file  every request must carry "Authorization: bearer <token>" with
//             the token equal to this file's current content, else 401.
// --basic     accept Basic authentication of USER with the password held in
//             PASSFILE (alone, or as an alternative to the token).
// --down-ms   for this long after start every connection is closed unanswered.
// --script-state  the script's positions are read from FILE at start (when it
//             exists) and written back after every answer taken, so that a
//             restarted service goes on with the script where it stopped.
//
// SIGTERM or SIGINT ends the program with status 0; bad arguments give 2,
// failures to start 1.
#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "redfish_sim_cert.h"
#include "redfish_sim_record.h"
#include "redfish_sim_script.h"
#include "redfish_sim_service.h"

namespace {

using quon::sim::RecordWriter;
using quon::sim::RedfishSimService;
using quon::sim::Script;
using quon::sim::ServiceSettings;

constexpr char kUsage[] =
    "usage: redfish-sim --listen ADDR --cert-dir DIR [--port N] [--fixtures DIR]\n"
    "                   [--script FILE] [--record FILE] [--token-file FILE]\n"
    "                   [--basic USER:PASSFILE] [--down-ms N] [--script-state FILE]\n";

int usage_error(const std::string& message) {
    std::cerr << "redfish-sim: " << message << "\n" << kUsage;
    return 2;
}

int failure(const std::string& message) {
    std::cerr << "redfish-sim: " << message << "\n";
    return 1;
}

// An IP literal, so that the service listens on exactly that address and
// never on whatever a host name might resolve to.
bool is_address_literal(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
    const auto percent = text.find('%');
    if (percent != std::string::npos && percent + 1 == text.size()) return false;
    return inet_pton(AF_INET6, text.substr(0, percent).c_str(), buffer) == 1;
}

bool parse_number(const std::string& text, long max, long& value) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= 0 && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    static const char* const kKnown[] = {"--listen",  "--port",        "--cert-dir",   "--fixtures",
                                         "--script",  "--record",      "--token-file", "--basic",
                                         "--down-ms", "--script-state"};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
            return usage_error("unknown option " + name);
        }
        if (i + 1 >= argc) return usage_error(name + " needs a value");
        if (options.count(name)) return usage_error(name + " given twice");
        options[name] = argv[++i];
    }
    if (!options.count("--listen") || !options.count("--cert-dir")) {
        return usage_error("--listen and --cert-dir are required");
    }
    const std::string host = options["--listen"];
    if (!is_address_literal(host)) return usage_error("--listen takes an IP address: " + host);
    long port = 0;
    if (options.count("--port") && !parse_number(options["--port"], 65535, port)) {
        return usage_error("bad --port " + options["--port"]);
    }
    ServiceSettings settings;
    if (options.count("--fixtures")) settings.fixtures = options["--fixtures"];
    if (options.count("--token-file")) settings.token_file = options["--token-file"];
    if (options.count("--basic")) {
        const std::string& basic = options["--basic"];
        const auto colon = basic.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == basic.size()) {
            return usage_error("--basic takes USER:PASSFILE");
        }
        settings.basic_user = basic.substr(0, colon);
        settings.basic_password_file = basic.substr(colon + 1);
    }
    if (options.count("--down-ms")) {
        long down = 0;
        if (!parse_number(options["--down-ms"], 24L * 3600 * 1000, down)) {
            return usage_error("bad --down-ms " + options["--down-ms"]);
        }
        settings.down = std::chrono::milliseconds(down);
    }

    Script script;
    if (options.count("--script")) {
        std::ifstream in(options["--script"], std::ios::binary);
        if (!in) return failure("cannot read " + options["--script"]);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!script.parse(text.str(), error)) {
            return failure(options["--script"] + ": " + error);
        }
    }
    if (options.count("--script-state")) {
        std::string error;
        if (!script.keep_positions(options["--script-state"], error)) return failure(error);
    }
    RecordWriter record;
    if (options.count("--record") && !record.open(options["--record"])) {
        return failure("cannot open " + options["--record"]);
    }
    quon::sim::CertificatePaths cert;
    std::string error;
    if (!quon::sim::ensure_certificate(options["--cert-dir"], cert, error)) return failure(error);

    // A client that goes away must not end the service; signals are taken by
    // one thread, which every later thread inherits the mask for.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::SSLServer server(cert.certificate.c_str(), cert.key.c_str());
    if (!server.is_valid())
        return failure("cannot load the certificate from " + options["--cert-dir"]);
    // A controller answers at once: without this, each answer written in two
    // pieces waits out loopback's delayed acknowledgement (40 ms a request).
    server.set_tcp_nodelay(true);
    RedfishSimService service(settings, script, record);
    service.install(server);

    int bound = -1;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
    } else if (server.bind_to_port(host, static_cast<int>(port))) {
        bound = static_cast<int>(port);
    }
    if (bound <= 0) return failure("cannot listen on " + host + " port " + std::to_string(port));
    service.start_clock();
    std::printf("port %d\n", bound);
    std::fflush(stdout);

    std::atomic<bool> finished{false};
    std::atomic<bool> asked_to_stop{false};
    std::thread stopper([&] {
        const timespec tick{0, 100 * 1000 * 1000};
        while (!finished) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                asked_to_stop = true;
                break;
            }
        }
        // Held connections (silent and trickling answers) end first: the
        // server waits for its workers before it leaves its loop.
        service.stop();
        // The server may not have entered its loop yet; stop until it has left it.
        while (!finished) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool ok = server.listen_after_bind();
    finished = true;
    stopper.join();
    if (!ok && !asked_to_stop) return failure("the server stopped on its own");
    return 0;
}
