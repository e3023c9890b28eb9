// redfish-client: runs one operation of the firmware client library against a
// controller's Redfish service and prints what came back. A test tool for the
// end-to-end runs and for checking the library against a controller by hand;
// it is never part of the package.
//
//   redfish-client (--basic USER --password-file FILE --host ADDR | --oauth)
//                  [--host ADDR] [--port N] [--interface IF]
//                  [--job-max-wait S] [--job-interval S] [--ready-max-wait S]
//                  [--ready-interval S] [--zm-ready-check 0|1]
//                  [--bmc-ready-check 0|1] [--accept-starting 0|1]
//                  [--fast-sleeps] [--trace FILE] [--request-limit-ms N]
//                  OPERATION [FILE]
//
// OPERATION: inventory, update FILE, rollback FILE, reset, delete-jobs,
// lockdown, wait.
//
// Authentication:
//   --basic     HTTP Basic as USER, the password read from FILE, which must be
//               a regular file closed to group and others (mode 600; a FIFO
//               is refused at once); the password is never taken from the
//               command line and never printed, nor is the credential. The
//               controller is a remote one at --host (port 443 unless
//               --port): the host's IPMI device and host programs are
//               refused (see redfish_client_seams.h).
//   --oauth     the bearer token that the controller hands out over IPMI. The
//               controller's USB-NIC is switched on (its address, port and
//               host interface are printed) unless --host is given, and
//               switched off again at the end when this run switched it on.
//
// Wait settings: the call wrapper's record (readiness checks on, 720 s in
// steps of 30 s, jobs 1800 s in steps of 10 s, a "starting" task accepted),
// changed field by field by the options.
//
// --fast-sleeps  every pause of the library is printed as {"sleep_ms":N} and
//                lasts a thousandth of that.
// --trace FILE   the library's debug log goes to FILE (else nowhere).
// --request-limit-ms N  test-only: requests other than uploads end after N ms
//                in place of the library's two minutes, so that a controller
//                that trickles or never answers is tried in seconds.
//
// Output, one JSON object per line (redfish_client_output.h): {"usbnic":..}
// after the switch-on, {"device":..} per inventory record, {"message":..,
// "messageId":..} when the operation hands out a job message, {"locked":N}
// for lockdown, {"sleep_ms":N} and {"refused":..} as they happen,
// {"usbnic_off":N} after the switch-off, and last {"operation":..,"code":N}
// (with "step" when a set-up step failed before the operation ran). A usage
// error prints no record.
//
// Exit status: a process status has 8 bits, a library code 16, so the code
// itself is only in the last line. The status is the code when it lies in
// 0..124 (0, 2 and 88 are outcomes of the library), 1 for every other code,
// and 125 for a usage error or an unusable password file: a failure never
// exits 0.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/IWYRRedfishSoftwareUpdate.h"
#include "redfish/IWYRRedfishSystemAction.h"
#include "redfish/IWYRUsbnicInterface.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/WYRRedfishIFBuilder.h"
#include "redfish/redfish_status.h"
#include "redfish/secret_register.h"
#include "redfish_client_options.h"
#include "redfish_client_output.h"
#include "redfish_client_seams.h"

namespace {

using quon::client::AuthKind;
using quon::client::ClientOptions;
using quon::client::Operation;

constexpr int kToolError = 125;
constexpr int kHighestPlainStatus = 124;
constexpr std::uint32_t kDefaultHttpsPort = 443;

int ExitStatusOf(int code) { return code >= 0 && code <= kHighestPlainStatus ? code : 1; }

struct Outcome {
    int code = redfish_status::kSuccess;
    std::string step;  // empty: the operation ran
};

Outcome Failed(int code, const char* step) { return {code, step}; }

template <typename Object>
struct Owned {
    Object* object = nullptr;
    ~Owned() { delete object; }
};

int RunInventory(const RedfishConnectionInfo& connection, Outcome& outcome) {
    Owned<IWYRRedfishSoftwareInventory> inventory;
    int code = API_WYR_REDFISH::CreateRedfishInventoryIF(connection, &inventory.object);
    if (code != 0 || inventory.object == nullptr) {
        outcome = Failed(code, "factory");
        return code;
    }
    Owned<IWYRRedfishInventoryResult> result;
    code = inventory.object->GetInventory(&result.object);
    if (result.object != nullptr) {
        for (IWYRDeviceInfo* device : result.object->GetDevices()) {
            if (device != nullptr) quon::client::PrintDevice(*device);
        }
    }
    return code;
}

int RunSystemAction(const RedfishConnectionInfo& connection, Operation operation,
                    Outcome& outcome) {
    Owned<IWYRRedfishSystemAction> action;
    const int code = API_WYR_REDFISH::CreateRedfishSystemActionIF(connection, &action.object);
    if (code != 0 || action.object == nullptr) {
        outcome = Failed(code, "factory");
        return code;
    }
    return operation == Operation::Reset ? action.object->ResetSystem()
                                         : action.object->DeleteFirmwareJobs();
}

int RunUpdateClient(const RedfishConnectionInfo& connection, const ClientOptions& options,
                    Outcome& outcome) {
    Owned<IWYRRedfishSoftwareUpdate> update;
    int code = API_WYR_REDFISH::localCreateRedfishUpdateIF(connection, &update.object);
    if (code != 0 || update.object == nullptr) {
        outcome = Failed(code, "factory");
        return code;
    }
    // IPMI reaches only the controller of this host, which is the one that
    // OAuth talks to.
    const bool useIpmi = options.auth == AuthKind::OAuth;
    Owned<IWYRRedfishUpdateJobMessage> message;
    switch (options.operation) {
        case Operation::Update:
            code = update.object->UpdatePackage(options.file.c_str(), &message.object);
            break;
        case Operation::Rollback:
            code = update.object->PopulateRollback(options.file.c_str(), &message.object);
            break;
        case Operation::Lockdown: {
            std::uint8_t locked = 0;
            code = update.object->GetLockDownStatus(useIpmi, &locked);
            if (code == 0) quon::client::PrintLocked(locked);
            break;
        }
        default:
            code = update.object->WaitForControllerAvailable(useIpmi);
            break;
    }
    if (message.object != nullptr) quon::client::PrintJobMessage(*message.object);
    return code;
}

int RunOperation(const RedfishConnectionInfo& connection, const ClientOptions& options,
                 Outcome& outcome) {
    switch (options.operation) {
        case Operation::Inventory:
            return RunInventory(connection, outcome);
        case Operation::Reset:
        case Operation::DeleteJobs:
            return RunSystemAction(connection, options.operation, outcome);
        default:
            return RunUpdateClient(connection, options, outcome);
    }
}

// Library life as the call wrapper has it: Initialize, the USB-NIC and the
// token object for OAuth, the operation, and everything undone in reverse.
Outcome Run(const ClientOptions& options, const std::string& password) {
    const std::string trace = options.traceFile.empty() ? "/dev/null" : options.traceFile;
    int code = API_WYR_REDFISH::Initialize(trace);
    if (code != 0) return Failed(code, "initialize");

    Outcome outcome;
    RedfishConnectionInfo connection;
    JobWaitStatusInfo wait = options.wait;
    connection.jobWaitStatus = &wait;
    connection.socket.host = options.host.value_or("");
    connection.socket.port = options.port.value_or(kDefaultHttpsPort);
    connection.socket.interfaceName = options.interfaceName;

    Owned<IWYRUsbnicInterface> usbnic;
    bool switchedOn = false;
    Owned<IWYRRedfishOAuthMethod> oauth;
    Owned<IWYRRedfishBasicAuthMethod> basic;
    try {
        if (options.auth == AuthKind::Basic) {
            code = API_WYR_REDFISH::CreateRedfishBasicAuthIF(options.basicUser, password,
                                                             &basic.object);
            if (code != 0 || basic.object == nullptr) outcome = Failed(code, "basic-auth");
            connection.auth.authType = kAuthTypeBasic;
            connection.auth.authObject = basic.object;
        } else {
            code = API_WYR_REDFISH::CreateUsbnicInterface(&usbnic.object);
            if (code != 0 || usbnic.object == nullptr) outcome = Failed(code, "usbnic");
            if (outcome.step.empty() && !options.host) {
                std::string address;
                std::uint32_t port = 0;
                std::string interfaceName;
                code = usbnic.object->Enable(&address, &port, &interfaceName);
                quon::client::PrintUsbnic(code, address, port, interfaceName);
                if (code != 0 || address.empty()) {
                    outcome = Failed(code != 0 ? code : redfish_status::kGeneralFailure, "usbnic");
                } else {
                    switchedOn = true;
                    connection.socket.host = address;
                    if (!options.port) connection.socket.port = port;
                    if (options.interfaceName.empty())
                        connection.socket.interfaceName = interfaceName;
                }
            }
            if (outcome.step.empty()) {
                code = API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth.object);
                if (code != 0 || oauth.object == nullptr) outcome = Failed(code, "oauth");
            }
            connection.auth.authType = kAuthTypeOAuth;
            connection.auth.authObject = oauth.object;
        }
        if (outcome.step.empty()) outcome.code = RunOperation(connection, options, outcome);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "redfish-client: the library threw: %s\n",
                     MaskSecrets(e.what()).c_str());
        outcome = Failed(redfish_status::kGeneralFailure, "exception");
    } catch (...) {
        std::fprintf(stderr, "redfish-client: the library threw\n");
        outcome = Failed(redfish_status::kGeneralFailure, "exception");
    }

    delete oauth.object;
    oauth.object = nullptr;
    if (switchedOn) {
        try {
            quon::client::PrintUsbnicOff(usbnic.object->Disable());
        } catch (...) {
            std::fprintf(stderr, "redfish-client: switching the USB-NIC off threw\n");
        }
    }
    delete usbnic.object;
    usbnic.object = nullptr;
    API_WYR_REDFISH::Finalize();
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto options = quon::client::ParseOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "redfish-client: %s\n", error.c_str());
        return kToolError;
    }
    std::string password;
    if (options->auth == AuthKind::Basic) {
        const auto read = quon::client::ReadPasswordFile(options->passwordFile, error);
        if (!read) {
            std::fprintf(stderr, "redfish-client: %s\n", error.c_str());
            return kToolError;
        }
        password = *read;
        quon::client::RefuseHostAccess();
    }
    if (options->fastSleeps) quon::client::UseFastSleeps();
    if (options->requestLimitMs)
        quon::client::ShortenRequestLimit(std::chrono::milliseconds(*options->requestLimitMs));

    const Outcome outcome = Run(*options, password);
    quon::client::PrintOutcome(options->operationName, outcome.code, outcome.step);
    return ExitStatusOf(outcome.code);
}
