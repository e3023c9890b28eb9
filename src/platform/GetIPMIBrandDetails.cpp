// The brand, lockdown and generation entry points: fixed IPMI requests to the
// management controller behind plain exported functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>

#include "platform/IPMICommandBuffer.h"
#include "platform/ZRMIPMIInterfaceImpl.h"
#include "platform/ZRMIPMITrace.h"
#include "platform/controller_answers.h"
#include "platform/ipmi_answer.h"
#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "quon/library_side.h"

namespace {

using quon::ipmi::AnswerField;
using quon::ipmi::AnswerFields;
using quon::ipmi::AnswerLayout;
using quon::ipmi::DataField;

namespace answers = quon::ipmi::answers;

// 06 59 parameter C9 (system identifier): response bytes 4 (low) and 5 (high).
constexpr AnswerField kSystemId = DataField(1, 2);
constexpr AnswerLayout kSystemIdAnswer{kSystemId};

// This unit's own interface object, between InitIPMILibrary and UnInitIPMILibrary.
ZRMIPMIInterfaceImpl* g_interface = nullptr;
// The lockdown answer kept between calls.
LockdownStatus g_lockdown{false, 0, false};

struct Answer {
    std::uint32_t result = IPMI_INVALID_PARAMETER;
    IPMICommandBuffer buffer{};

    bool answered() const { return result == IPMI_SUCCESS; }
    quon::ipmi::Answer view() const { return quon::ipmi::Answer(buffer, result); }
    // The completion code; none when the request failed or the answer ended first.
    std::optional<std::uint8_t> completion() const { return view().CompletionCode(); }
    // The fields of a success answer (completion code 0) that carries all of
    // them; none for a failed request, a refusal or an answer too short.
    std::optional<AnswerFields> fields(const AnswerLayout& layout) const {
        if (completion() != 0x00) return std::nullopt;
        return view().Fields(layout);
    }
};

// Sends one request from a zeroed buffer without settings. Without an
// interface object the request fails as the library does without a session.
Answer Send(std::initializer_list<std::uint8_t> request, std::uint32_t expected) {
    Answer answer;
    answer.buffer.requestLength = static_cast<std::uint32_t>(request.size());
    answer.buffer.responseLength = expected;
    std::uint32_t i = 0;
    for (std::uint8_t byte : request) answer.buffer.request[i++] = byte;
    if (g_interface != nullptr) answer.result = g_interface->IPMIRequest(&answer.buffer);
    return answer;
}

// A malloc'd NUL-terminated copy, or null when allocation fails.
char* CopyText(const char* text, std::size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memset(copy, 0, length + 1);
    std::memcpy(copy, text, length);
    return copy;
}

// The text from response byte 5 up to the first NUL or the end of the answer.
char* ProductText(const Answer& answer) {
    const std::optional<AnswerFields> fields = answer.fields(answers::brand_name::kLayout);
    if (!fields) return nullptr;
    const std::string text = fields->TextToEnd(answers::brand_name::kFirstByte);
    return CopyText(text.data(), text.size());
}

int SecureUpdateRequest(std::uint8_t command, std::uint16_t* id, bool endUpdate) {
    const std::uint16_t session = id != nullptr ? *id : 0;
    const std::uint8_t low = static_cast<std::uint8_t>(session & 0xFF);
    const std::uint8_t high = static_cast<std::uint8_t>(session >> 8);
    Answer answer = endUpdate ? Send({0x30, 0xA2, command, low, high, 0x00, 0x00, 0x00, 0x00}, 32)
                              : Send({0x30, 0xA2, command, low, high, 0x00, 0x00}, 5);
    return static_cast<int>(answer.result);
}

}  // namespace

extern "C" {

bool InitIPMILibrary(void) {
    if (g_interface == nullptr) g_interface = new (std::nothrow) ZRMIPMIInterfaceImpl();
    if (g_interface == nullptr) return false;
    if (g_interface->Initialize() == IPMI_SUCCESS) return true;
    ZRMIPMI_ERROR("ZRM IPMI Intialization Failed\n");
    return false;
}

bool UnInitIPMILibrary(void) {
    if (g_interface != nullptr) {
        g_interface->Release();
        delete g_interface;
        g_interface = nullptr;
    }
    return true;
}

bool send_olvex_reset_cmd(void) {
    ZRMIPMI_INFO("Entering send_olvex_reset_cmd function");
    // The reset activates the update the run has applied, so it still goes
    // out when the run is told to stop: the update's exit code says it is.
    const quon::platform::ActivateAfterStop activate;
    return Send({0x06, 0x02}, 10).answered();
}

LockdownStatus getlockdownstatus(void) {
    ZRMIPMI_INFO("Entering getlockdownstatus function");
    Answer answer = Send({0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    // A failed query (no answer, an unlisted refusal, or a success answer
    // without its flag) leaves the kept pair in force.
    bool usable = false;
    const std::optional<std::uint8_t> code = answer.completion();
    if (const auto fields = answer.fields(answers::lockdown::kLayout)) {
        g_lockdown = LockdownStatus{fields->Byte(answers::lockdown::kLocked) != 0, 0, true};
        usable = true;
    } else if (code == 0x01 || code == 0x03 || code == 0x05 || code == 0xC1) {
        g_lockdown = LockdownStatus{false, *code, true};
        usable = true;
    }
    if (!usable) ZRMIPMI_ERROR("getlockdownstatus: the lockdown query failed");
    ZRMIPMI_INFO("Exiting getlockdownstatus function");
    LockdownStatus status = g_lockdown;
    status.answered = usable;
    return status;
}

int GetPMStatus(void) {
    ZRMIPMI_INFO("Entered GetPMStatus Command ");
    Answer answer = Send({0x30, 0xA9, 0x12, 0x00, 0x00, 0x00}, 32);
    const std::optional<std::uint8_t> code = answer.completion();
    if (!code) return 0;
    switch (*code) {
        case 0x00: {
            // A success answer without its status byte fails as an unanswered request.
            const std::optional<AnswerFields> fields = answer.fields(answers::pm_status::kLayout);
            return fields ? fields->Byte(answers::pm_status::kStatus) : 0;
        }
        case 0x01:
        case 0x03:
        case 0xC1:
            return 0;
        case 0x05:
            return 1;
        default:
            return -1;
    }
}

char* GetProductName(void) {
    char* name = ProductText(Send({0x30, 0xA9, 0x14, 0x00, 0x00, 0x00}, 22));
    ZRMIPMI_DEBUG("Product Name is %s", name != nullptr ? name : "(null)");
    return name;
}

char* GetDefaultProductName(void) {
    char* name = ProductText(Send({0x30, 0xA9, 0x13, 0x00, 0x00, 0x00}, 23));
    ZRMIPMI_DEBUG("Default Product Name is %s", name != nullptr ? name : "(null)");
    return name;
}

char* GetDefaultSystemID(void) {
    Answer answer = Send({0x06, 0x59, 0x00, 0xC9, 0x00, 0x00}, 5);
    const std::optional<AnswerFields> fields = answer.fields(kSystemIdAnswer);
    if (!fields) return nullptr;
    const unsigned value = fields->Le16(kSystemId);
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    char* id = CopyText(text, std::strlen(text));
    if (id == nullptr) return nullptr;
    ZRMIPMI_DEBUG("System ID is %s", id);
    return id;
}

int32_t check_system_generation(void) {
    Answer answer = Send({0x30, 0xBD}, 9);
    const std::optional<AnswerFields> fields = answer.fields(answers::generation::kLayout);
    if (!fields) {
        // A request the stop kept back or cut short is no answer, not an
        // earlier server.
        if (!answer.answered() && quon::platform::stop_requested()) return -1;
        // Counts as an earlier server, but tells nothing of this one.
        return -2;
    }
    const std::uint8_t code = fields->Byte(answers::generation::kCode);
    ZRMIPMI_DEBUG("System Gen code = %d\n", code);
    const std::uint8_t generation = code & 0xEF;
    return generation == 0x60 || generation == 0x61 || generation == 0x62 ? 1 : 0;
}

bool check_is_system_K17_or_higher(void) { return check_system_generation() == 1; }

int EndSecureUpdate(uint16_t* id) {
    ZRMIPMI_DEBUG("In SEBrandDetails::EndSecureUpdate Function");
    return SecureUpdateRequest(0x23, id, true);
}

int ClosePivelSession(uint16_t* id) {
    ZRMIPMI_DEBUG("In IPMIBrandDetails::ClosePivelSession Function");
    return SecureUpdateRequest(0x01, id, false);
}

int GetBrandInformationPath(void) {
    Answer answer =
        Send({0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    const std::optional<std::uint8_t> code = answer.completion();
    if (!code) return 0;
    if (*code != 0x00) {
        ZRMIPMI_DEBUG("GetBrandInformationPath:Begin Secure Pivel Update Command Failed");
        return 0;
    }
    // A success answer without the session fails as an unanswered request.
    const std::optional<AnswerFields> fields = answer.fields(answers::secure_update_begin::kLayout);
    if (!fields) return 0;
    const auto sessionBytes = fields->Bytes(answers::secure_update_begin::kSession);
    const std::uint8_t low = sessionBytes[0];
    const std::uint8_t high = sessionBytes[1];
    if (low == 0 || high == 0) return 0;
    std::uint16_t session = static_cast<std::uint16_t>(low | (high << 8));
    quon::platform::sleep_ms(3000);
    // The session this call began is ended, also when the run is told to stop.
    const quon::platform::UndoAfterStop undo;
    const int ended = EndSecureUpdate(&session);
    const int closed = ClosePivelSession(&session);
    if (ended != 0 && closed != 0) {
        ZRMIPMI_DEBUG("GetBrandInformationPath: EndPivelUpdate IPMIRequest Failed");
    } else {
        ZRMIPMI_DEBUG("GetBrandInformationPath: SecurePivelUpdate & EndPivelUpdate Successful");
    }
    return 0;
}

}  // extern "C"
