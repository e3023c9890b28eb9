/*
 * Sends the identity-module commands to the controller through the IPMI interface and keeps their
 * results in process-wide state: one record, one retry configuration, one interface pointer and
 * one shared command buffer. PMInitIPMILibrary must succeed first; until then every request fails
 * with IPMI_INVALID_PARAMETER. ProcessCommand zeroes the shared buffer and dispatches on the code.
 * Each command builds its request, sends it, reads the answer through read_answer against its
 * layout, and copies what it needs into the record. PMGetStatus and the brand-name functions then
 * read fields again from the same shared buffer with fields_of, so nothing may reuse the buffer
 * between those two steps.
 */
#include "platform/pmdata/PMCommands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>

#include "platform/ZRMIPMIInterfaceImpl.h"
#include "platform/controller_answers.h"
#include "platform/ipmi_answer.h"
#include "platform/platform_hooks.h"
#include "platform/pmdata/USBDevice.h"
#include "platform/wait_clock.h"

namespace quon::pmdata {
namespace {

using ipmi::AnswerField;
using ipmi::AnswerLayout;
using ipmi::DataField;

// The answers' layouts: the fields each success (or busy) answer is read for.
// Every request expects 32 response bytes: GET_PM_STATUS answers exactly that.
constexpr std::uint32_t kExpectedResponse = 32;
// Offset 4 with width 28 ends at 32, so this field alone needs the whole expected answer.
constexpr AnswerField kPMRecord{4, kExpectedResponse - 4};  // response bytes 4 to 31
constexpr AnswerField kPMStatusByte = ipmi::answers::pm_status::kStatus;
// The layout needs max(3, 32, 6) = 32 bytes. The status byte, at offset 5, lies inside the record.
constexpr AnswerLayout kPMStatusAnswer{kPMRecord, kPMStatusByte};
namespace name_answer = ipmi::answers::brand_name;
namespace pm_data = ipmi::answers::secure_update_begin;
// END_SECURE_UPDATE: its busy state at the place of GET_PM_DATA's.
constexpr AnswerLayout kEndBusyAnswer{pm_data::kBusyState};
// GET_PIVEL_STATUS: the session at response bytes 3 and 4 while opening.
constexpr AnswerField kPolledSession = DataField(0, 2);
// DataField(0, 2) covers offsets 3 and 4 and ends at 5, so an opening poll needs 5 bytes.
constexpr AnswerLayout kOpeningStatusAnswer{kPolledSession};
// An empty layout needs only the completion code, 3 bytes.
constexpr AnswerLayout kEndingStatusAnswer{};
namespace lockdown = ipmi::answers::lockdown;
// An answer of the expected length carries every layout.
static_assert(kPMStatusAnswer.FitsIn(kExpectedResponse) &&
              name_answer::kLayout.FitsIn(kExpectedResponse) &&
              pm_data::kLayout.FitsIn(kExpectedResponse) &&
              kEndBusyAnswer.FitsIn(kExpectedResponse) &&
              kOpeningStatusAnswer.FitsIn(kExpectedResponse) &&
              lockdown::kLayout.FitsIn(kExpectedResponse));

// The same value is compared both with completion codes and with the busy-state byte of an answer.
constexpr std::uint8_t kBusy = 0x02;  // completion code and state "still working"
constexpr std::uint8_t kOpeningSubCode = 0x21;
constexpr std::uint8_t kEndingSubCode = 0x23;

PMCommandRecord g_record;
// Passed to the interface's Initialize, and attached to the buffer as its settings in
// end_secure_update. PMRetryConfig exposes it so it can be changed before initialisation.
IPMIRetryConfig g_retryConfig{60, 5, 5, 50, 0, 0};
// Null until PMInitIPMILibrary succeeds, and again after PMUnInitIPMILibrary.
ZRMIPMIInterfaceImpl* g_interface = nullptr;
// Commands 0 to 4 share one buffer, zeroed at the start of each.
IPMICommandBuffer g_buffer;

const char kSeparator[] = "\n----------------------------------\n";
const char kShortSeparator[] = "\n---------------------------------\n";

// Bytes are written from index 0, and later bytes are left as they are. responseLength is set to
// the expected 32 before each send and read back afterwards as the count received.
void set_request(IPMICommandBuffer& buffer, std::initializer_list<std::uint8_t> bytes) {
    std::uint32_t i = 0;
    for (std::uint8_t byte : bytes) buffer.request[i++] = byte;
    buffer.requestLength = i;
    buffer.responseLength = kExpectedResponse;
}

std::uint32_t send(IPMICommandBuffer& buffer) {
    // No request is made and the buffer is untouched, so result_of reads whatever byte 2 already
    // holds.
    if (g_interface == nullptr) return IPMI_INVALID_PARAMETER;
    return g_interface->IPMIRequest(&buffer);
}

std::uint32_t received_length(const IPMICommandBuffer& buffer) {
    // The dump covers even a failed request, up to responseLength clamped to the buffer.
    return buffer.responseLength < IPMI_MAX_BUFFER_LENGTH ? buffer.responseLength
                                                          : IPMI_MAX_BUFFER_LENGTH;
}

void dump_response(const IPMICommandBuffer& buffer) {
    for (std::uint32_t i = 0; i < received_length(buffer); ++i)
        std::fprintf(stderr, " 0x%x", buffer.response[i]);
}

// A failed request never reports success: its completion code when one is
// left, else 1.
std::int32_t result_of(std::uint32_t library, std::int32_t status) {
    // This always reads g_buffer. For example, a failed request with 0xC1 in response byte 2 gives
    // 0xC1, and one with 0 there gives 1.
    if (library == IPMI_SUCCESS) return status;
    const std::uint8_t code = g_buffer.response[2];
    return code != 0 ? code : 1;
}

// The shared buffer's answer: its status (the completion code, or as for a
// failed request), and its fields when it is a success or busy answer that
// carries the whole layout. A success answer too short for it is a failed
// request (status 1); a busy one keeps its status but gives no fields.
struct Reading {
    std::int32_t status = 1;
    std::optional<ipmi::AnswerFields> fields;
};

// The cases: fewer than 3 bytes gives status 1 and no fields; code 0xC1 gives 0xC1 and no fields;
// code 0 but too short for the layout gives 1; busy but too short gives 2 with no fields.
Reading read_answer(std::uint32_t library, const AnswerLayout& layout) {
    Reading reading;
    if (library != IPMI_SUCCESS) {
        reading.status = result_of(library, 0);
        return reading;
    }
    const ipmi::Answer answer(g_buffer, library);
    const std::optional<std::uint8_t> code = answer.CompletionCode();
    if (!code) return reading;
    reading.status = *code;
    if (*code == 0 || *code == kBusy) {
        reading.fields = answer.Fields(layout);
        if (!reading.fields && *code == 0) reading.status = 1;
    }
    return reading;
}

// The fields of the shared buffer's answer, after a command whose status was 0.
ipmi::AnswerFields fields_of(const AnswerLayout& layout) {
    // Valid only with the same layout as the command that gave status 0, and only while g_buffer
    // has not been reused since.
    const std::optional<ipmi::AnswerFields> fields =
        ipmi::Answer(g_buffer, IPMI_SUCCESS).Fields(layout);
    if (!fields) std::abort();  // a status of 0 comes only with the whole layout
    return *fields;
}

// No newline is printed, so the next output continues on the same line.
void failure_line(unsigned code, long status) {
    std::fprintf(stderr, "In ProcessCommand: IPMI command: %d failed: status: %ld",
                 static_cast<int>(code), status);
}

// GET_PIVEL_STATUS until the controller stops answering "busy"; the last
// answer's status.
std::int32_t poll_pivel_status(PMCommandRecord& record, std::uint8_t subCode, const char* heading,
                               const char* closing, bool takeSession) {
    std::uint32_t library = IPMI_SUCCESS;
    std::int32_t status = kBusy;
    // Each poll sleeps 2 s first, the first poll included. sleep_ms returns at once after a stop
    // request, so the remaining polls then go back to back. With no polls at all, busy is returned
    // without any request.
    for (int i = 0; i < kPivelStatusPolls; ++i) {
        platform::sleep_ms(2000);
        // Everything from request byte 2 on is cleared, so no byte of the previous poll's request
        // is left.
        std::memset(g_buffer.request + 2, 0, sizeof g_buffer.request - 2);
        // The session goes low byte first, and the sub-code goes in request byte 5.
        set_request(g_buffer,
                    {0x30, 0xA2, 0x0A, static_cast<std::uint8_t>(record.sessionId & 0xFF),
                     static_cast<std::uint8_t>(record.sessionId >> 8), subCode, 0x00, 0x00});
        std::fprintf(stderr, "\n------ GET_PIVEL_STATUS request------\n");
        for (std::uint32_t b = 0; b < g_buffer.requestLength; ++b)
            std::fprintf(stderr, " 0x%x", g_buffer.request[b]);
        std::fputs(kSeparator, stderr);
        library = send(g_buffer);
        // heading is a printf format with one %d, for the library result.
        std::fprintf(stderr, heading, static_cast<int>(library));
        dump_response(g_buffer);
        std::fputs(closing, stderr);
        const AnswerLayout& layout = takeSession ? kOpeningStatusAnswer : kEndingStatusAnswer;
        const Reading reading = read_answer(library, layout);
        status = reading.status;
        // The session is replaced from each answer that carries it, busy answers included.
        if (takeSession && reading.fields) record.sessionId = reading.fields->Le16(kPolledSession);
        // When the last poll still answers busy, the returned status is 2.
        if (status != kBusy) break;
    }
    return status;
}

std::int32_t get_pm_status(PMCommandRecord& record) {
    set_request(g_buffer, {0x30, 0xA9, 0x12, 0x00, 0x00, 0x00});
    const std::uint32_t library = send(g_buffer);
    // Only the whole record: a shorter or longer answer gives status 1.
    const bool whole = g_buffer.responseLength == kExpectedResponse;
    const Reading reading = whole ? read_answer(library, kPMStatusAnswer) : Reading{};
    // Not the whole record: a library success gives 1, a library failure gives its completion code
    // or 1.
    const std::int32_t status = whole ? reading.status : result_of(library, 1);
    std::fprintf(stderr, "\n------GET_PM_STATUS status = [0x%x] and Response ------\n",
                 static_cast<unsigned>(status));
    dump_response(g_buffer);
    std::fputs(kSeparator, stderr);
    if (reading.fields) {
        const auto bytes = reading.fields->Bytes(kPMRecord);
        // The 28 bytes from response byte 4 to 31 are copied, so dataLength is 28.
        record.dataLength = static_cast<std::uint32_t>(bytes.size());
        std::memcpy(record.data, bytes.data(), bytes.size());
    } else {
        failure_line(kGetPMStatus, status);
    }
    return status;
}

std::int32_t get_name(unsigned code, PMCommandRecord& record) {
    // kGetBrandName sends sub-command 0x14; kGetDefaultBrandName, the only other code dispatched
    // here, sends 0x13.
    set_request(g_buffer,
                {0x30, 0xA9, static_cast<std::uint8_t>(code == kGetBrandName ? 0x14 : 0x13), 0x00,
                 0x00, 0x00});
    const std::uint32_t library = send(g_buffer);
    const Reading reading = read_answer(library, name_answer::kLayout);
    const std::int32_t status = reading.status;
    if (reading.fields) {
        // The copy runs from response byte 5 to the end of what was received, NUL bytes included.
        // For example, 20 bytes received gives 15 bytes copied.
        const auto name = reading.fields->Received().subspan(name_answer::kFirstByte.offset);
        record.dataLength = static_cast<std::uint32_t>(name.size());
        std::memcpy(record.data, name.data(), name.size());
    } else {
        failure_line(code, status);
    }
    return status;
}

std::int32_t get_pm_data(PMCommandRecord& record) {
    // Request byte 11 flags ESXi, and byte 5 carries the low byte of the record's mode.
    const std::uint8_t esxi = USBDevice().OSType() == kOsVmwareEsxi ? 0x01 : 0x00;
    set_request(g_buffer, {0x30, 0xA2, 0x21, 0xFA, 0x00, static_cast<std::uint8_t>(record.mode),
                           0xFF, 0xFF, 0x00, 0x00, 0x00, esxi});
    std::uint32_t library = send(g_buffer);
    std::fprintf(stderr, "\n------ GET_PM_DATA response retCode : %d------\n",
                 static_cast<int>(library));
    dump_response(g_buffer);
    std::fputs(kSeparator, stderr);
    const Reading reading = read_answer(library, pm_data::kLayout);
    const std::int32_t status = reading.status;
    // The session is taken before the state byte is tested, so a busy answer also sets it.
    if (reading.fields) record.sessionId = reading.fields->Le16(pm_data::kSession);
    // A busy state byte makes the polling's last status the result. The record's data is then not
    // copied; only sessionId was updated.
    if (reading.fields && reading.fields->Byte(pm_data::kBusyState) == kBusy) {
        const std::int32_t polled = poll_pivel_status(
            record, kOpeningSubCode,
            "\n------ GET_PIVEL_STATUS for GET_PIVEL_STATUS response retCode : %d------\n",
            kSeparator, true);
        failure_line(kGetPMData, polled);
        return polled;
    }
    // The whole answer is copied from response byte 0, header and completion code included, unlike
    // get_name, which starts at byte 5.
    if (reading.fields) {
        const auto received = reading.fields->Received();
        record.dataLength = static_cast<std::uint32_t>(received.size());
        std::memcpy(record.data, received.data(), received.size());
    } else {
        failure_line(kGetPMData, status);
    }
    return status;
}

std::int32_t end_secure_update(PMCommandRecord& record) {
    // Ends the session this run began, also when the run is told to stop.
    const platform::UndoAfterStop undo;
    const std::uint8_t low = static_cast<std::uint8_t>(record.sessionId & 0xFF);
    const std::uint8_t high = static_cast<std::uint8_t>(record.sessionId >> 8);
    // Only this command sets the settings pointer; the reset in ProcessCommand clears it before
    // the next command.
    g_buffer.settings = &g_retryConfig;
    set_request(g_buffer, {0x30, 0xA2, 0x23, low, high, 0x00, 0x00, 0x00, 0x00});
    std::uint32_t library = send(g_buffer);
    std::fprintf(stderr, "\n------ END_SECURE_UPDATE response retCode : %d------\n",
                 static_cast<int>(library));
    dump_response(g_buffer);
    std::fputs(kSeparator, stderr);
    // The busy state comes only with an answer that is still working; a
    // finished one may be its completion code alone.
    const ipmi::Answer ended(g_buffer, library);
    // Carries is false for a failed request, because Received is then 0. So whenever it is true,
    // Fields returns a value and the dereference has something to read.
    if (ended.Carries(kEndBusyAnswer) &&
        ended.Fields(kEndBusyAnswer)->Byte(pm_data::kBusyState) == kBusy) {
        poll_pivel_status(
            record, kEndingSubCode,
            "\n------ GET_PIVEL_STATUS for END_SECURE_UPDATE response retCode : %d------\n",
            kShortSeparator, false);
    }
    // Response byte 2 is logged whether or not an answer arrived.
    std::fprintf(stderr, "DEBUG:KRBIPMOEMPivelEndSecureUpdate pivelhandle:0x%x 0x%x Status:%ld\n",
                 low, high, static_cast<long>(g_buffer.response[2]));

    // The reset drops the settings pointer and the previous bytes before the end-of-session
    // request, sub-command 0x01.
    g_buffer = IPMICommandBuffer{};
    set_request(g_buffer, {0x30, 0xA2, 0x01, low, high, 0x00, 0x00});
    library = send(g_buffer);
    std::fprintf(stderr, "\n------ END_PIVEL SESSION response retCode : %d------\n",
                 static_cast<int>(library));
    dump_response(g_buffer);
    std::fputs(kSeparator, stderr);
    std::fprintf(stderr, "DEBUG:EndSession Status:%ld\n", static_cast<long>(g_buffer.response[2]));
    // The end of a session is best effort: the files are already copied.
    return 0;
}

}  // namespace

PMCommandRecord& PMRecord() { return g_record; }

void PMNewCommandRecord(std::int32_t mode) {
    // Every field is reset, sessionId and data included, before the mode is set.
    g_record = PMCommandRecord{};
    g_record.mode = mode;
}

IPMIRetryConfig& PMRetryConfig() { return g_retryConfig; }

bool PMInitIPMILibrary() {
    // The interface is created once. When its Initialize fails, the object is kept, and the next
    // call retries Initialize on that same object.
    if (g_interface == nullptr) g_interface = new (std::nothrow) ZRMIPMIInterfaceImpl();
    if (g_interface != nullptr && g_interface->Initialize(&g_retryConfig) == IPMI_SUCCESS)
        return true;
    std::fprintf(stderr, "ZRM IPMI Intialization Failed\n");
    return false;
}

bool PMUnInitIPMILibrary() {
    // Release comes before delete. A second call finds the pointer null and does nothing.
    if (g_interface != nullptr) {
        g_interface->Release();
        delete g_interface;
        g_interface = nullptr;
    }
    return true;
}

bool PMHasIPMILibrary() { return g_interface != nullptr; }

std::int32_t ProcessCommand(unsigned code, PMCommandRecord& record) {
    // Each command starts from a zeroed buffer. kGetLockdown uses a buffer of its own, so g_buffer
    // is left zeroed after it.
    g_buffer = IPMICommandBuffer{};
    switch (code) {
        case kGetPMStatus:
            return get_pm_status(record);
        case kGetBrandName:
        case kGetDefaultBrandName:
            return get_name(code, record);
        case kGetPMData:
            return get_pm_data(record);
        case kEndSecureUpdate:
            return end_secure_update(record);
        case kGetLockdown: {
            IPMICommandBuffer buffer{};
            set_request(buffer, {0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00});
            // CompletionCode is empty when no answer arrived, and an empty optional compares
            // unequal to 0, so that case counts as not locked, as does any non-zero code.
            const ipmi::Answer answer(buffer, send(buffer));
            // Locked only by a success answer that carries the flag.
            if (answer.CompletionCode() != 0) return 0;
            const auto fields = answer.Fields(lockdown::kLayout);
            // The flag is response byte 10. Any non-zero value gives 1.
            return fields && fields->Byte(lockdown::kLocked) != 0 ? 1 : 0;
        }
        default:
            failure_line(code, -1);
            return -1;
    }
}

std::int32_t PMGetStatus(std::string& error) {
    const std::int32_t result = ProcessCommand(kGetPMStatus, g_record);
    std::int32_t status = 0;
    if (result == 0) {
        // Response byte 5 is read as signed, so 0xFF gives -1.
        status = static_cast<std::int8_t>(fields_of(kPMStatusAnswer).Byte(kPMStatusByte));
    } else {
        // Clearing bit 1 folds 3 into 1 and 0xC3 into 0xC1; those four results leave the status at
        // 0. Busy, 2, becomes 0, which is not excluded, so it gives -1.
        const std::int32_t base = result & ~0x02;
        // 1, 3, 0xC1, 0xC3: the controller has no identity module to ask.
        if (base != 0xC1 && base != 0x01) {
            status = -1;
            // Result 5 gives -1 without setting a message. error is never cleared here, on success
            // or otherwise.
            if (result != 5) error = "IPMI Command failed";
        }
    }
    std::fprintf(stderr, "pmStatus = [%d]\n", static_cast<int>(status));
    return status;
}

namespace {

bool brand_name(unsigned code, std::string& name, std::string& error) {
    name.clear();
    if (ProcessCommand(code, g_record) == 0) {
        // The text stops at the first NUL. An empty name counts as failure and sets the error
        // message.
        name = fields_of(name_answer::kLayout).TextToEnd(name_answer::kFirstByte);
        if (!name.empty()) return true;
    }
    error = "IPMI Command failed";
    return false;
}

}  // namespace

bool PMGetBrandName(std::string& name, std::string& error) {
    return brand_name(kGetBrandName, name, error);
}

bool PMGetDefaultBrandName(std::string& name, std::string& error) {
    return brand_name(kGetDefaultBrandName, name, error);
}

// ProcessCommand returns 1 only for a success answer whose flag byte is non-zero; every other case
// returns 0, which gives false.
bool PMGetLockdownStatus() { return ProcessCommand(kGetLockdown, g_record) != 0; }

}  // namespace quon::pmdata
