// The SMBIOS reader: fetches the server's SMBIOS structure table from the
// kernel's table files, physical memory or the ESXi device, and reads the
// inventory fields from it. Every read stays inside the table and inside the
// structure's formatted area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SMBIOSMatchCriteria {
    std::int32_t firstValue;
    std::int32_t secondValue;
    std::int32_t firstOffset;
    std::int32_t secondOffset;
};

struct SMBIOSFieldRequest {
    std::uint32_t structType;
    std::int32_t valueOffset;
    std::int32_t stringNumberOffset;
    char* string;  // allocated with new[]; the caller releases it with delete[]
    std::uint16_t value;
};

class CSMBIOSInventory {
  public:
    CSMBIOSInventory();
    virtual ~CSMBIOSInventory();
    CSMBIOSInventory(const CSMBIOSInventory&) = delete;
    CSMBIOSInventory& operator=(const CSMBIOSInventory&) = delete;

    void Terminate();
    bool Initialize();
    bool FetchRawBIOSTable();
    bool FetchRawBIOSTableLinux();
    bool FetchRawBIOSTableLinuxFromDMI();
    bool FreeRawBIOSTable();
    bool GetValueByOffset(std::uint64_t address, std::uint32_t count, void* destination);
    bool ReadFileToBuffer(const char* path, std::uint8_t** buffer, std::uint64_t* size);
    bool ValidateIntermediateEntryPoint(const std::uint8_t* pointer);

    bool getSMBIOSStruct(int* formattedLength, const std::uint8_t** start, int type, int instance);
    // The text is allocated with new[]; the caller releases it with delete[].
    bool getDataFromTable(int type, int offset, int length, char** out, int instance);
    std::string GetBiosVersion();
    std::string GetVendorName();
    std::string GetProductName();
    std::string GetManufacturerName();
    std::string GetSerialNumber();
    std::string GetOEMName();
    std::string GetSystemID();
    std::string GetSystemIdFromMemory();
    bool IsQuonSystem(const std::string& text);
    bool findToken(std::uint16_t token);
    bool GetCMOSEqEFIVarData();
    bool getOEMStringsFromTable(std::vector<std::string>& list, int instance);
    bool getNVMERAIDMode();
    int GetDeviceCountMatchingStructNumber(std::uint32_t type);
    bool GetDataWithMatchingBDF(const SMBIOSMatchCriteria& criteria, SMBIOSFieldRequest& request);

    std::uint8_t GetFlagValue() const { return m_flagValue; }
    const std::uint8_t* GetTable() const { return m_pTable; }
    std::int32_t GetTableLength() const { return m_tableLength; }
    bool IsESXiDevice() const { return m_isESXiDevice; }

  protected:
    std::uint8_t m_flagValue;
    // A buffer allocated with malloc, or a place inside the mapping below.
    std::uint8_t* m_pTable;
    std::int32_t m_tableLength;
    bool m_isESXiDevice;
    void* m_pMapBase;
    std::uint32_t m_mapLength;

  private:
    std::string GetField(const char* name, int type, int offset, const char* failure);
    // Offset just past the string set of the structure at `start`, or the table
    // length when the table ends first.
    std::size_t SkipStructure(std::size_t start, std::size_t formattedLength) const;
    // Locates string `number` of the structure at `start`; false when it is not
    // inside the table.
    bool FindString(const std::uint8_t* start, int formattedLength, int number,
                    std::string& out) const;
    bool WalkTokens(std::uint16_t token, bool applyFlag);
};

// Reads a whole file into a malloc'd buffer.
bool ReadFileToBuffer(const char* path, std::uint8_t** buffer, std::uint64_t* size);
// The checks an entry point read from the kernel's file must pass.
bool ValidateEntryPointBuffer(const std::uint8_t* buffer, std::uint64_t size);
// Copies `count` bytes of physical memory at `address`; false when the read
// would cross the end of the page that holds its first byte.
bool GetValueByOffset(std::uint64_t address, std::uint32_t count, void* destination);
