// Fuzzes the SMBIOS structure walk: every lookup of the reader over an arbitrary
// table, the entry-point checks over its first bytes, and the document text of
// whatever strings come out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SMBIOSInventory.h"
#include "platform/smbios_xml.h"
#include "platform/testing_hooks.h"

namespace {

// A reader that holds the fuzzer's bytes as its table (a malloc'd copy, which
// FreeRawBIOSTable releases).
class TableReader : public CSMBIOSInventory {
  public:
    TableReader(const std::uint8_t* data, std::size_t size) {
        m_pTable = static_cast<std::uint8_t*>(std::malloc(size != 0 ? size : 1));
        if (size != 0) std::memcpy(m_pTable, data, size);
        m_tableLength = static_cast<std::int32_t>(size);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No physical memory or device behind the system-ID fallback.
    quon::platform::SmbiosSources sources;
    sources.entry_point_file = "/nonexistent/entry_point";
    sources.table_file = "/nonexistent/DMI";
    sources.memory_device = "/nonexistent/mem";
    sources.esxi_device = "/nonexistent/smbios";
    quon::testing::set_smbios_sources_for_testing(sources);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    ValidateEntryPointBuffer(data, size < 64 ? size : 64);

    TableReader reader(data, size);
    std::string text;
    text += reader.GetBiosVersion();
    text += reader.GetVendorName();
    text += reader.GetProductName();
    text += reader.GetManufacturerName();
    text += reader.GetSerialNumber();
    text += reader.GetOEMName();
    text += reader.GetSystemID();
    quon::platform::escape_xml_attribute(text);

    reader.findToken(0x5C);
    reader.GetCMOSEqEFIVarData();
    std::vector<std::string> strings;
    reader.getOEMStringsFromTable(strings, 0);
    reader.getOEMStringsFromTable(strings, 1);
    reader.getNVMERAIDMode();
    for (std::uint32_t type : {0u, 1u, 9u, 11u, 127u, 208u, 212u}) {
        reader.GetDeviceCountMatchingStructNumber(type);
    }
    for (int instance = 0; instance < 3; ++instance) {
        char* out = nullptr;
        if (reader.getDataFromTable(208, 4, 8, &out, instance)) delete[] out;
        out = nullptr;
        if (reader.getDataFromTable(9, 4, 0, &out, instance)) delete[] out;
    }
    if (size >= 4) {
        SMBIOSMatchCriteria criteria{static_cast<std::int8_t>(data[0]),
                                     static_cast<std::int8_t>(data[1]), data[2] % 32, data[3] % 32};
        SMBIOSFieldRequest request{9, data[2] % 40, data[3] % 40, nullptr, 0};
        if (reader.GetDataWithMatchingBDF(criteria, request)) delete[] request.string;
    }
    return 0;
}
