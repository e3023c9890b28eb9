/*
 * Reads facts about the host and its controller over the controller's Redfish service: system ID,
 * controller firmware version, controller readiness, ZM and remote-services status, and system
 * generation. Most queries go through GetJson, which sends one GET, maps the HTTP status to a
 * result code, parses the body and hands the document to a reader lambda. The ZM queries are
 * instead a POST of an empty JSON object. The readiness waits repeat a query with ReadinessPauses,
 * which charges only their pauses against readyMaxWait from the wait settings kept at
 * construction. The free Parse* functions apply the same parsing to a body text and return a new
 * object, or null when the text does not parse or allocation fails.
 */
#include "redfish/WYRImplRedfishSystemInfo.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "redfish/WYRCurlCommon.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"
#include "redfish/wait_budget.h"

using quon::redfish::JsonDocument;
using quon::redfish::ObjectMember;
using quon::redfish::ParseJson;
using quon::redfish::PrintJson;
using quon::redfish::Wait;

namespace {

constexpr char kSystemUri[] = "/redfish/v1/Systems/System.Embedded.1";
constexpr char kManagerUri[] = "/redfish/v1/Managers/Olvex.Embedded.1";
// QueryZMStatus and QueryRemoteServicesStatus both POST to this action; one answer carries both
// "ZMStatus" and "Status".
constexpr char kZMServiceUri[] =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonZMService/Actions/"
    "QuonZMService.GetRemoteServicesAPIStatus";
// QueryBMCReady's target; its answer must hold Oem.Quon.BMCReady.
constexpr char kBMCManagerUri[] = "/redfish/v1/Managers/bmc";
constexpr char kSystemGenerationUri[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";

// The state that ends a readiness wait; BMCReady also accepts "true". Both comparisons are exact,
// so "ready" does not match.
constexpr char kReady[] = "Ready";
constexpr std::uint64_t kMsPerSecond = 1000;
// The generation query's own retries: 4 requests at most, 10 s apart while
// the service is busy.
constexpr int kGenerationRetries = 3;
constexpr int kGenerationPauseSeconds = 10;

// Only these statuses make the generation query try again; any other status, 0 included, ends its
// retries.
bool IsBusyStatus(std::int64_t status) { return status == 500 || status == 503 || status == 401; }

// The pause between two readiness queries: the interval, but at least a
// second, so that an interval of 0 never turns the wait into a stream of
// requests for as long as its budget lasts.
std::uint64_t PauseMs(std::uint32_t intervalSeconds) {
    // For example, an interval of 0 gives 1000 ms and an interval of 5 gives 5000 ms.
    return std::max<std::uint64_t>(intervalSeconds, 1) * kMsPerSecond;
}

// A readiness wait counts the sum of its pauses: with less than an interval
// of its budget left it pauses for what is left, so that its last query falls
// at the budget's end, and it never pauses after its last query. How long the
// controller takes to answer is not taken from the budget: each query has its
// own bound.
class ReadinessPauses {
  public:
    // The budget is readyMaxWait seconds, held in milliseconds; the name labels the trace lines
    // and the Wait.
    ReadinessPauses(const char* name, const JobWaitStatusInfo& settings)
        : m_name(name),
          m_budgetMs(static_cast<std::uint64_t>(settings.readyMaxWait) * kMsPerSecond),
          m_intervalMs(PauseMs(settings.readyInterval)),
          m_wait(name) {}

    // The pause before the next query; false when the wait ends instead,
    // with the reason traced.
    bool PauseBeforeNext() {
        // With readyMaxWait 0 the first call already gives up, so the wait makes exactly one
        // query.
        if (m_pausedMs >= m_budgetMs) {
            REDFISH_LOG("%s gives up after %llu s (budget %llu s)", m_name,
                        static_cast<unsigned long long>(m_pausedMs / kMsPerSecond),
                        static_cast<unsigned long long>(m_budgetMs / kMsPerSecond));
            return false;
        }
        // Example: budget 25 s, interval 10 s gives pauses of 10, 10 and 5 s, so queries go out at
        // 0, 10, 20 and 25 s; the next call finds 25 ≥ 25 and ends the wait.
        const std::uint64_t pause = std::min(m_intervalMs, m_budgetMs - m_pausedMs);
        // When Pause reports false, the wait ends at once and that pause is not counted.
        if (!m_wait.Pause(pause)) {
            m_wait.TraceEnded();
            return false;
        }
        m_pausedMs += pause;
        return true;
    }

    // A stopping run asks nothing, not even the first query.
    bool Stopping() const {
        // Checked before every query of the wait loops, so a stop also ends a wait between its
        // pauses.
        if (!Wait::MustEnd()) return false;
        m_wait.TraceEnded();
        return true;
    }

    // Whole seconds paused so far.
    int PausedSeconds() const { return static_cast<int>(m_pausedMs / kMsPerSecond); }

  private:
    const char* m_name;
    std::uint64_t m_budgetMs;
    std::uint64_t m_intervalMs;
    std::uint64_t m_pausedMs = 0;
    Wait m_wait;
};

// Reads Oem.Quon.QuonSystem.SystemID and converts it with DecimalToHexString; empty when the
// QuonSystem object is not found.
std::string SystemIdOf(const cJSON* document) {
    const cJSON* system =
        ObjectMember(ObjectMember(ObjectMember(document, "Oem"), "Quon"), "QuonSystem");
    if (system == nullptr) return {};
    return DecimalToHexString(GetJsonStringMember(system, "SystemID"));
}

}  // namespace

// The caller owns the object returned here and in the other Parse* functions. The ID is the only
// field filled; the two status fields are empty.
IWYRRedfishZMAttributeInfo* ParseSystemIDResponse(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    if (!document) return nullptr;
    return new (std::nothrow) WYRImplRedfishZMAttribute(SystemIdOf(document.get()), "", "");
}

IWYRRedfishZMAttributeInfo* ParseZMServiceResponse(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    if (!document) return nullptr;
    return new (std::nothrow)
        WYRImplRedfishZMAttribute("", GetJsonStringMember(document.get(), "ZMStatus"),
                                  GetJsonStringMember(document.get(), "Status"));
}

IWYRRedfishOlvexInfo* ParseOlvexFirmwareVersionResponse(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    if (!document) return nullptr;
    return new (std::nothrow)
        WYRImplRedfishOlvexInfo(GetJsonStringMember(document.get(), "FirmwareVersion"));
}

// Applies the same rule as QueryBMCReady's reader: kBadJsonResponse for text that does not parse,
// and kGeneralFailure when Oem.Quon is missing or BMCReady is neither "Ready" nor "true".
RedfishLibStatus ParseBMCReadyResponse(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    if (!document) return redfish_status::kBadJsonResponse;
    const cJSON* quon = ObjectMember(ObjectMember(document.get(), "Oem"), "Quon");
    if (quon == nullptr) return redfish_status::kGeneralFailure;
    const std::string ready = GetJsonStringMember(quon, "BMCReady");
    return ready == kReady || ready == "true" ? redfish_status::kSuccess
                                              : redfish_status::kGeneralFailure;
}

// Substring search in table order, so the first listed label that occurs wins. "Gen K17" gives 6,
// while a text holding both "K13" and "K17" gives 2. A text with no label gives
// kRemoteGenerationUnknown.
int GenerationFromText(const std::string& text) {
    static constexpr std::array<std::pair<std::string_view, int>, 6> kLabels = {{
        {"K13", 2},
        {"K14", 3},
        {"K15", 4},
        {"K16", 5},
        {"K17", 6},
        {"K18", 7},
    }};
    for (const auto& [label, code] : kLabels) {
        if (text.find(label) != std::string::npos) return code;
    }
    return kRemoteGenerationUnknown;
}

bool HoldsEncodedNul(std::string_view json) {
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!inString) {
            inString = c == '"';
        } else if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            if (json.substr(i + 1, 5) == "u0000") return true;
            ++i;  // the escaped character cannot end the string
        }
    }
    return false;
}

// nullopt means there is nothing to keep: the body does not parse, or SystemGeneration is missing,
// null, or an empty text with no encoded NUL. Otherwise the result is a generation code or
// kRemoteGenerationUnknown.
std::optional<int> GenerationFromAnswer(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    if (!document) return std::nullopt;
    const cJSON* member = cJSON_GetObjectItem(document.get(), "SystemGeneration");
    if (member == nullptr || cJSON_IsNull(member)) return std::nullopt;
    // The parser ends a text at an encoded NUL, so what it hands back of such
    // an answer is not what the controller sent.
    const bool cut = HoldsEncodedNul(body);
    // A number or object member has no text, so it falls to the unknown result below.
    const char* text = cJSON_IsString(member) ? member->valuestring : nullptr;
    if (text != nullptr && text[0] == '\0' && !cut) return std::nullopt;
    // Only a text of printable characters names a generation: an object or a
    // number that holds a label does not, nor a text with control characters.
    const bool printable =
        text != nullptr && !cut &&
        std::all_of(text, text + std::strlen(text), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable) {
        REDFISH_LOG("SystemGeneration is not a text that names a generation");
        return kRemoteGenerationUnknown;
    }
    return GenerationFromText(text);
}

// Copies the endpoint and authentication and keeps connection.jobWaitStatus as it is. The
// readiness waits read their settings through it and treat null as "do not wait".
WYRImplRedfishSystemInfo::WYRImplRedfishSystemInfo(const RedfishConnectionInfo& connection)
    : m_socket(connection.socket), m_auth(connection.auth), m_waitInfo(connection.jobWaitStatus) {}

// An empty host gives kGeneralFailure with nothing sent. A failed transfer returns the transfer's
// code, and a non-success HTTP status returns its converted code. The reader runs only for a
// success status with a parsed body, and its code is then the result.
template <typename Read>
RedfishLibStatus WYRImplRedfishSystemInfo::GetJson(const std::string& uri, Read&& read) {
    if (m_socket.host.empty()) return redfish_status::kGeneralFailure;
    HTTPResponse response;
    RedfishLibStatus code = WYRCurlCommon::GetURL(m_socket, uri, m_auth, &response, true);
    if (code == redfish_status::kSuccess) {
        code = WYRCurlCommon::ConvertHttpStatus(response.status);
        if (code == redfish_status::kSuccess) {
            const JsonDocument document = ParseJson(response.BodyText());
            code = document ? read(document.get()) : redfish_status::kBadJsonResponse;
        }
        REDFISH_LOG("HTTP Status: %d", static_cast<int>(response.status));
    }
    REDFISH_LOG("Ret code = %d", code);
    response.Clear();
    return code;
}

// The object is allocated even when info is null, and then deleted at once. On success the caller
// owns *info; on failure *info is left as it was.
RedfishLibStatus WYRImplRedfishSystemInfo::GetSystemID(IWYRRedfishZMAttributeInfo** info) {
    return GetJson(kSystemUri, [&](const cJSON* document) {
        REDFISH_LOG("Redfish Zm Attr Resp = %s", PrintJson(document).c_str());
        auto* answer = new (std::nothrow) WYRImplRedfishZMAttribute(SystemIdOf(document), "", "");
        if (answer == nullptr) return redfish_status::kOutOfMemory;
        if (info != nullptr) {
            *info = answer;
        } else {
            delete answer;
        }
        return redfish_status::kSuccess;
    });
}

RedfishLibStatus WYRImplRedfishSystemInfo::GetOlvexFirmwareVersion(IWYRRedfishOlvexInfo** info) {
    return GetJson(kManagerUri, [&](const cJSON* document) {
        REDFISH_LOG(" OlvexServiceQueryResponse = %s", PrintJson(document).c_str());
        auto* answer = new (std::nothrow)
            WYRImplRedfishOlvexInfo(GetJsonStringMember(document, "FirmwareVersion"));
        if (answer == nullptr) return redfish_status::kOutOfMemory;
        if (info != nullptr) {
            *info = answer;
        } else {
            delete answer;
        }
        return redfish_status::kSuccess;
    });
}

// Any BMCReady other than "Ready" or "true", or a missing Oem.Quon, gives kGeneralFailure.
// waitTillZULReady treats that as "not ready yet" and asks again.
RedfishLibStatus WYRImplRedfishSystemInfo::QueryBMCReady() {
    return GetJson(kBMCManagerUri, [](const cJSON* document) {
        const cJSON* quon = ObjectMember(ObjectMember(document, "Oem"), "Quon");
        if (quon == nullptr) return redfish_status::kGeneralFailure;
        RedfishLibStatus code = redfish_status::kGeneralFailure;
        const std::string ready = GetJsonStringMember(quon, "BMCReady");
        if (ready == kReady || ready == "true") {
            REDFISH_LOG("BMCReady is %s", ready.c_str());
            code = redfish_status::kSuccess;
        }
        REDFISH_LOG("BMC Oem Attr Resp = %s", PrintJson(quon).c_str());
        return code;
    });
}

// The same POST as QueryRemoteServicesStatus; the caller chooses which field of the answer to
// read.
RedfishLibStatus WYRImplRedfishSystemInfo::QueryZMStatus(IWYRRedfishZMAttributeInfo** info) {
    return sendQuerytoRedfishZMService(info);
}

RedfishLibStatus WYRImplRedfishSystemInfo::QueryRemoteServicesStatus(
    IWYRRedfishZMAttributeInfo** info) {
    return sendQuerytoRedfishZMService(info);
}

// Sends a POST whose body is cJSON's print of an empty object. An empty host, or a body that
// prints empty, gives kGeneralFailure. *info is set only when the HTTP status maps to success, the
// answer parses and allocation succeeds.
RedfishLibStatus WYRImplRedfishSystemInfo::sendQuerytoRedfishZMService(
    IWYRRedfishZMAttributeInfo** info) {
    REDFISH_LOG("sendQuerytoRedfishZMService start");
    if (m_socket.host.empty()) return redfish_status::kGeneralFailure;
    const CurlRequestInfo request =
        BuildCurlRequestInfo(m_socket, kZMServiceUri, m_socket.interfaceName, m_auth);
    HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_auth);
    headers["Content-Type"] = "application/json";
    const JsonDocument empty(cJSON_CreateObject());
    const std::string body = PrintJson(empty.get());
    if (body.empty()) return redfish_status::kGeneralFailure;

    HTTPResponse response;
    RedfishLibStatus code = request.PostURL(body, headers, &response);
    if (code == redfish_status::kSuccess) {
        code = WYRCurlCommon::ConvertHttpStatus(response.status);
        if (code == redfish_status::kSuccess) {
            REDFISH_LOG("PostData: %s", body.c_str());
            const JsonDocument document = ParseJson(response.BodyText());
            if (!document) {
                code = redfish_status::kBadJsonResponse;
            } else {
                const std::string status = GetJsonStringMember(document.get(), "Status");
                REDFISH_LOG(" Status = %s, Zm Status JSON = %s", status.c_str(),
                            PrintJson(document.get()).c_str());
                auto* answer = new (std::nothrow) WYRImplRedfishZMAttribute(
                    "", GetJsonStringMember(document.get(), "ZMStatus"), status);
                if (answer == nullptr) {
                    code = redfish_status::kOutOfMemory;
                } else if (info != nullptr) {
                    *info = answer;
                } else {
                    delete answer;
                }
            }
        }
    }
    REDFISH_LOG("sendQuerytoRedfishZMService HTTP_Status = %d , Ret code = %d",
                static_cast<int>(response.status), code);
    response.Clear();
    return code;
}

// Requires m_waitInfo to be non-null; WaitForZMAnswerIfChecked checks this first. The
// remote-services wait reads "Status" and the ZM wait reads "ZMStatus", and only an exact "Ready"
// succeeds. A failed query, a missing answer or any other state counts as not ready. At the end of
// the budget or on a stop, the result is kGeneralFailure, not the last query's code.
RedfishLibStatus WYRImplRedfishSystemInfo::WaitForZMAnswer(bool remoteServices) {
    ReadinessPauses pauses(remoteServices ? "waitTillOlvexReady" : "waitTillZMReady", *m_waitInfo);
    while (!pauses.Stopping()) {
        IWYRRedfishZMAttributeInfo* answer = nullptr;
        const RedfishLibStatus code =
            remoteServices ? QueryRemoteServicesStatus(&answer) : QueryZMStatus(&answer);
        // Takes the answer so that it is freed on every path, including the early return.
        std::unique_ptr<IWYRRedfishZMAttributeInfo> owned(answer);
        if (code == redfish_status::kSuccess && owned) {
            const std::string state = remoteServices ? owned->GetStatus() : owned->GetZMStatus();
            if (state == kReady) {
                if (remoteServices)
                    REDFISH_LOG("waitTillOlvex is : %s", state.c_str());
                else
                    REDFISH_LOG("waitTillZMReady ZM is ready to : %s", state.c_str());
                return redfish_status::kSuccess;
            }
        }
        // Releases the answer before pausing so that it is not held across the wait.
        owned.reset();
        if (!pauses.PauseBeforeNext()) break;
        if (remoteServices)
            REDFISH_LOG("waitTillOlvex is not ready. Waiting for %d havingwith max wait time %d",
                        pauses.PausedSeconds(), static_cast<int>(m_waitInfo->readyMaxWait));
        else
            REDFISH_LOG(
                "waitTillZMReady ZM is not ready. Waiting for %d havingwith max wait time %d",
                pauses.PausedSeconds(), static_cast<int>(m_waitInfo->readyMaxWait));
    }
    return redfish_status::kGeneralFailure;
}

// Null settings or a zmReadyCheck of 0 give success without sending any request.
RedfishLibStatus WYRImplRedfishSystemInfo::WaitForZMAnswerIfChecked(bool remoteServices) {
    if (m_waitInfo == nullptr) {
        REDFISH_LOG("ZM Ready object is NULL");
        return redfish_status::kSuccess;
    }
    if (m_waitInfo->zmReadyCheck == 0) {
        REDFISH_LOG("ZM Ready check is false.");
        return redfish_status::kSuccess;
    }
    return WaitForZMAnswer(remoteServices);
}

RedfishLibStatus WYRImplRedfishSystemInfo::waitTillOlvexReady() {
    REDFISH_LOG("waitTillOlvexReady start");
    return WaitForZMAnswerIfChecked(true);
}

RedfishLibStatus WYRImplRedfishSystemInfo::waitTillZMReady() {
    REDFISH_LOG("waitTillZMReady start");
    return WaitForZMAnswerIfChecked(false);
}

// bmcReadyCheck decides whether this wait runs at all. After the budget runs out, the wait returns
// the last QueryBMCReady code.
RedfishLibStatus WYRImplRedfishSystemInfo::waitTillZULReady() {
    REDFISH_LOG("waitTillZULReady start");
    if (m_waitInfo == nullptr) {
        REDFISH_LOG("BMC Ready object is NULL");
        return redfish_status::kSuccess;
    }
    if (m_waitInfo->bmcReadyCheck == 0) {
        REDFISH_LOG("BMC Ready check is false.");
        return redfish_status::kSuccess;
    }
    ReadinessPauses pauses("waitTillZULReady", *m_waitInfo);
    // Before any query there is no answer to give back.
    RedfishLibStatus code = redfish_status::kGeneralFailure;
    while (!pauses.Stopping()) {
        code = QueryBMCReady();
        if (code == redfish_status::kSuccess) return code;
        if (!pauses.PauseBeforeNext()) break;
        REDFISH_LOG("waitTillBMC is not ready. Waiting for %d havingwith max wait time %d",
                    pauses.PausedSeconds(), static_cast<int>(m_waitInfo->readyMaxWait));
    }
    return code;
}

// An empty host returns kGeneralFailure with no request sent. Otherwise the query repeats while
// the answer is busy. count starts at 3, and busy answers at counts 3, 2 and 1 each pause and
// retry, so a fourth busy answer ends the loop after 4 requests. A refused pause also ends the
// loop.
int WYRImplRedfishSystemInfo::QuerytoRedfishServiceSystemGeneration() {
    if (m_socket.host.empty()) {
        REDFISH_LOG("IP Address Invalid");
        return redfish_status::kGeneralFailure;
    }
    HTTPResponse response;
    int count = kGenerationRetries;
    // One read, whose bound the GETs of this loop share.
    const quon::redfish::ReadRetries read;
    for (;;) {
        response.Clear();
        const RedfishLibStatus code =
            WYRCurlCommon::GetURL(m_socket, kSystemGenerationUri, m_auth, &response, true);
        const int status = static_cast<int>(response.status);
        if (!IsBusyStatus(response.status)) {
            REDFISH_LOG(
                " QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount=%d, "
                "retcode=%d",
                status, count, code);
            break;
        }
        REDFISH_LOG(
            " QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount = %d, sleepSec "
            "= %d, retCode=%d",
            status, count, kGenerationPauseSeconds, code);
        REDFISH_LOG("Response : %s", RedactJsonSecrets(response.BodyText()).c_str());
        if (count-- == 0 || !read.PauseBeforeRetry(kGenerationPauseSeconds * kMsPerSecond)) break;
    }
    // The last answer is parsed even when it was still busy.
    const std::string body = response.BodyText();
    // An answer with no body becomes a null pointer, which yields kRemoteGenerationUnknown.
    const int generation =
        parseServiceQueryResponseForRemoteSystemGeneration(response.body ? &body : nullptr);
    response.Clear();
    return generation;
}

// A null body returns kRemoteGenerationUnknown and leaves m_remoteGeneration unchanged. Otherwise
// m_remoteGeneration is replaced only when GenerationFromAnswer gives a value, so an answer
// without SystemGeneration returns the previously kept generation. The document parsed here is
// used only for the trace.
int WYRImplRedfishSystemInfo::parseServiceQueryResponseForRemoteSystemGeneration(
    const std::string* body) {
    if (body == nullptr) return kRemoteGenerationUnknown;
    const JsonDocument document = ParseJson(*body);
    if (const std::optional<int> generation = GenerationFromAnswer(*body))
        m_remoteGeneration = *generation;
    REDFISH_LOG("parseServiceQueryResponseForRemoteSystemGeneration response = %s",
                PrintJson(document.get()).c_str());
    return m_remoteGeneration;
}
