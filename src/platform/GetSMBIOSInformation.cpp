// The SMBIOS entry points of the runner side: smbios_inv.xml and the system
// manufacturer.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/CDebugLogger.h"
#include "pathwalk/write_document.h"
#include "platform/SMBIOSInventory.h"
#include "platform/smbios_xml.h"
#include "quon/library_side.h"

namespace {

// Each message is logged with this unit's file name and the line it came from.
void Trace(int line, const std::string& message) {
    CDebugLogger::GetInstance()->Log(__FILE__, static_cast<std::uint32_t>(line), message);
}
// A macro rather than a function, so that __LINE__ is the line of the call, not of Trace.
#define SMBIOS_INFO_TRACE(message) Trace(__LINE__, (message))

// An empty value leaves the attribute out entirely. A filled one is appended as ` name= "escaped
// value"`, with a space after the equals sign.
void AppendAttribute(std::string& text, const char* name, const std::string& value) {
    if (value.empty()) return;
    text += ' ';
    text += name;
    text += "= \"";
    text += quon::platform::escape_xml_attribute(value);
    text += '"';
}

// Why the last document could not be written; empty when it was.
std::mutex g_failureMutex;
// It is guarded by g_failureMutex, because getsmbiosinventory writes it and
// getsmbiosinventory_failure reads it.
std::string g_failure;

void NoteFailure(std::string cause) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_failure = std::move(cause);
}

}  // namespace

extern "C" {

int getsmbiosinventory(void) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory";
    CSMBIOSInventory* reader = nullptr;
    try {
        // If Initialize fails, no attribute is added, but the bare element is still written below.
        reader = new CSMBIOSInventory();
        const bool fetched = reader->Initialize();
        SMBIOS_INFO_TRACE(" ------- Entered getsmbiosinventory ------------------");
        if (fetched) {
            AppendAttribute(text, "BiosVersion", reader->GetBiosVersion());
            AppendAttribute(text, "SystemId", reader->GetSystemID());
            AppendAttribute(text, "ServiceTag", reader->GetSerialNumber());
            AppendAttribute(text, "ProductName", reader->GetProductName());
            AppendAttribute(text, "VendorName", reader->GetVendorName());
            AppendAttribute(text, "OEMName", reader->GetOEMName());
        }
        reader->Terminate();
        delete reader;
    } catch (const std::bad_alloc&) {
        SMBIOS_INFO_TRACE(" bad alloc exception happend ");
        // When new itself threw, reader is still null, and deleting null does nothing.
        delete reader;
    }
    // The element is closed on every path, so a failed reader still yields <SMBIOSInventory
    // ></SMBIOSInventory>.
    text += " >";
    text += "</SMBIOSInventory>\n";
    // An empty or cut document would read as a server without identity: the
    // caller is told that it is not there, and why.
    // Into the folder the run works in (the extraction folder, by its
    // descriptor), whatever an installer left at the name.
    std::string cause = quon::pathwalk::write_document_named("smbios_inv.xml", text, 0644);
    const bool written = cause.empty();
    if (!written) SMBIOS_INFO_TRACE("smbios_inv.xml could not be written: " + cause);
    // On success an empty cause is stored, which clears the failure of an earlier call.
    NoteFailure(std::move(cause));
    return written ? 1 : 0;
}

// Returns a malloc'd copy for the caller to free. It returns null when no failure is recorded,
// including before the first run, or when allocation fails.
char* getsmbiosinventory_failure(void) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (g_failure.empty()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(g_failure.size() + 1));
    if (copy != nullptr) std::memcpy(copy, g_failure.c_str(), g_failure.size() + 1);
    return copy;
}

char* getsmbiosmanufacturername(void) {
    CSMBIOSInventory* reader = new (std::nothrow) CSMBIOSInventory();
    if (reader == nullptr) return nullptr;
    char* copy = nullptr;
    try {
        if (!reader->Initialize()) {
            delete reader;
            return nullptr;
        }
        std::string name = reader->GetManufacturerName();
        if (name.empty()) {
            SMBIOS_INFO_TRACE("Failed to retrieve Manufacturer Name");
            delete reader;
            return nullptr;
        }
        // Only the exact name "Quon Inc." is rewritten, to "Quon " with a trailing space; any
        // other name passes unchanged.
        if (name == "Quon Inc.") name = "Quon ";
        copy = static_cast<char*>(std::malloc(name.size() + 1));
        if (copy == nullptr) {
            SMBIOS_INFO_TRACE("Failed to retrieve Manufacturer Name");
            delete reader;
            return nullptr;
        }
        std::memset(copy, 0, name.size() + 1);
        std::memcpy(copy, name.data(), name.size());
        SMBIOS_INFO_TRACE("Manufacturer Name is " + name);
    } catch (const std::bad_alloc&) {
        std::free(copy);
        copy = nullptr;
    }
    delete reader;
    return copy;
}

}  // extern "C"
