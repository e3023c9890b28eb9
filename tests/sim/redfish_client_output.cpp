#include "redfish_client_output.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/IWYRRedfishSoftwareUpdate.h"
#include "redfish/secret_register.h"

namespace quon::client {
namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json NewObject() { return Json(cJSON_CreateObject(), cJSON_Delete); }

// One write(2) per line, so that lines never interleave or sit in a buffer.
void WriteLine(const cJSON* object) {
    char* printed = cJSON_PrintUnformatted(object);
    if (printed == nullptr) return;
    std::string line = printed;
    cJSON_free(printed);
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

// A controller may hand the credential back in any text (a device name, a job
// message): a text value is masked as the library masks its trace, once, as
// it is written (JSON escapes included); the names of the lines' own members
// stay as they are.
cJSON* MaskedText(const std::string& value) {
    const Json item(cJSON_CreateString(value.c_str()), cJSON_Delete);
    char* printed = cJSON_PrintUnformatted(item.get());
    if (printed == nullptr) return cJSON_CreateString("");
    const std::string_view quoted(printed);
    std::string text(1, '"');
    text += MaskSecrets(quoted.substr(1, quoted.size() - 2));
    text += '"';
    cJSON_free(printed);
    // A mask that took part of an escape leaves no JSON string: masked whole.
    const Json check(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!cJSON_IsString(check.get())) text = "\"<redacted>\"";
    return cJSON_CreateRaw(text.c_str());
}

void AddText(cJSON* object, const char* name, const std::string& value) {
    cJSON_AddItemToObject(object, name, MaskedText(value));
}

// The client's own words (a kind of line, an operation, a step) as they are.
void AddWord(cJSON* object, const char* name, const std::string& word) {
    cJSON_AddStringToObject(object, name, word.c_str());
}

}  // namespace

void PrintDevice(IWYRDeviceInfo& device) {
    Json line = NewObject();
    cJSON* record = cJSON_AddObjectToObject(line.get(), "device");
    AddText(record, "name", device.GetName());
    AddText(record, "elementName", device.GetElementName());
    AddText(record, "version", device.GetVersion());
    AddText(record, "componentId", device.GetComponentID());
    AddText(record, "componentType", device.GetComponentType());
    cJSON_AddNumberToObject(record, "identityKind", device.GetIdentityKind());
    const DevicePCIIds ids = device.GetPCIIds();
    cJSON* pci = cJSON_AddObjectToObject(record, "pciIds");
    AddText(pci, "DeviceID", ids.DeviceID);
    AddText(pci, "SubDeviceID", ids.SubDeviceID);
    AddText(pci, "VendorID", ids.VendorID);
    AddText(pci, "SubVendorID", ids.SubVendorID);
    WriteLine(line.get());
}

void PrintJobMessage(IWYRRedfishUpdateJobMessage& message) {
    Json line = NewObject();
    AddText(line.get(), "message", message.GetMessage());
    AddText(line.get(), "messageId", message.GetMessageId());
    WriteLine(line.get());
}

void PrintLocked(unsigned locked) {
    Json line = NewObject();
    cJSON_AddNumberToObject(line.get(), "locked", locked);
    WriteLine(line.get());
}

void PrintUsbnic(int code, const std::string& address, std::uint32_t port,
                 const std::string& interfaceName) {
    Json line = NewObject();
    cJSON* usbnic = cJSON_AddObjectToObject(line.get(), "usbnic");
    cJSON_AddNumberToObject(usbnic, "code", code);
    AddText(usbnic, "address", address);
    cJSON_AddNumberToObject(usbnic, "port", port);
    AddText(usbnic, "interface", interfaceName);
    WriteLine(line.get());
}

void PrintUsbnicOff(int code) {
    Json line = NewObject();
    cJSON_AddNumberToObject(line.get(), "usbnic_off", code);
    WriteLine(line.get());
}

void PrintSleep(std::uint64_t milliseconds) {
    Json line = NewObject();
    cJSON_AddNumberToObject(line.get(), "sleep_ms", static_cast<double>(milliseconds));
    WriteLine(line.get());
}

void PrintRefusedIpmi(const std::string& path) {
    Json line = NewObject();
    AddWord(line.get(), "refused", "ipmi");
    AddText(line.get(), "path", path);
    WriteLine(line.get());
}

void PrintRefusedProgram(const std::vector<std::string>& argv) {
    Json line = NewObject();
    AddWord(line.get(), "refused", "program");
    cJSON* words = cJSON_AddArrayToObject(line.get(), "argv");
    for (const std::string& word : argv) cJSON_AddItemToArray(words, MaskedText(word));
    WriteLine(line.get());
}

void PrintOutcome(const std::string& operation, int code, const std::string& step) {
    Json line = NewObject();
    AddWord(line.get(), "operation", operation);
    cJSON_AddNumberToObject(line.get(), "code", code);
    if (!step.empty()) AddWord(line.get(), "step", step);
    WriteLine(line.get());
}

}  // namespace quon::client
