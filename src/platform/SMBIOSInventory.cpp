/*
 * Loads the raw SMBIOS structure table into memory once and answers field queries by walking it.
 * FetchRawBIOSTableLinux tries the sysfs-style entry point and table files first, then maps the
 * table out of the memory device, then reads it from the ESXi device. The table pointer, its
 * length and the optional mapping base are shared state that every query reads and
 * FreeRawBIOSTable releases. Queries locate the n-th structure of a type with getSMBIOSStruct,
 * jump over string sets with SkipStructure and resolve string numbers with FindString. A table
 * must be fetched (Initialize or the lazy path in getNVMERAIDMode) before lookups return anything.
 */
#include "platform/SMBIOSInventory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "base/CDebugLogger.h"
#include "platform/LinuxImpl.h"
#include "platform/platform_hooks.h"

namespace {

// The anchor is scanned for in 8-byte steps across this window of the memory device, mapped from
// its page-aligned start.
constexpr std::uint64_t kSearchStart = 0xF0000;
constexpr std::uint64_t kSearchLength = 0xFFFF;
// Bytes the entry point must span: the structure table length is read at offset 22 and its 32-bit
// address at offset 24.
constexpr std::size_t kEntryPointLength = 31;
// Zero-filled copy of the entry point, sized so the 16-byte intermediate check at offset 16 stays
// in bounds even when the entry point file is shorter.
constexpr std::size_t kWorkAreaLength = 36;
// Physical addresses read by GetSystemIdFromMemory: the single byte is tried first, and the word
// only when that byte is 0 or 0xFE.
constexpr std::uint64_t kSystemIdByteAddress = 0xFE845;
constexpr std::uint64_t kSystemIdWordAddress = 0xFE840;
// Structure type that ends the walks in getSMBIOSStruct and GetDeviceCountMatchingStructNumber;
// GetDataWithMatchingBDF walks past it.
constexpr int kEndOfTable = 127;
constexpr int kTokenStructure = 212;
// Upper bound on the token-structure instances WalkTokens visits, counted from 0.
constexpr int kMaxTokenInstances = 16;

// Logs under this file's name with the caller's line, which the SMBIOS_TRACE macro supplies
// through __LINE__.
void Trace(int line, const std::string& message) {
    CDebugLogger::GetInstance()->Log(__FILE__, static_cast<std::uint32_t>(line), message);
}
#define SMBIOS_TRACE(message) Trace(__LINE__, (message))

// Lowercase hex with no prefix, for log text only: 212 becomes "d4".
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The 8-bit sum wraps modulo 256, so the bytes pass when they add up to a multiple of 256; a count
// of 0 always passes.
bool ChecksumPasses(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return sum == 0;
}

// Little-endian: bytes {0x34, 0x12} give 0x1234.
std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The intermediate ("_DMI_") entry point: its anchor and its 16-byte checksum,
// each failure logged.
bool IntermediateEntryPointValid(const std::uint8_t* pointer) {
    // Both checks always run so that each failure is logged, even when the anchor already failed.
    bool valid = true;
    if (std::memcmp(pointer, "_DMI_", 5) != 0) {
        SMBIOS_TRACE("Failed to find intermediate anchor string as _DMI_");
        valid = false;
    }
    if (!ChecksumPasses(pointer, 16)) {
        SMBIOS_TRACE("Entry point buffer checksum validation failed.");
        valid = false;
    }
    return valid;
}

// A regular file standing in for a device must hold the whole range: mapping
// past its end would fault on access.
bool RangeReadable(int fd, std::uint64_t offset, std::uint64_t length) {
    // Character devices pass unchecked; only a regular file's size can be compared with the
    // requested range.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    return offset + length <= static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Outputs are reset first, so every false return leaves a null buffer and size 0. Opening at the
// end gives the file size through tellg. On success the caller owns the buffer and releases it
// with std::free.
bool ReadFileToBuffer(const char* path, std::uint8_t** buffer, std::uint64_t* size) {
    *buffer = nullptr;
    *size = 0;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) return false;
    std::streamoff end = in.tellg();
    if (end < 0) return false;
    const std::uint64_t length = static_cast<std::uint64_t>(end);
    in.seekg(0);
    // At least one byte is allocated so an empty file still yields a non-null buffer with size 0;
    // a failed malloc throws, which the fetch path catches.
    std::uint8_t* data = static_cast<std::uint8_t*>(std::malloc(length != 0 ? length : 1));
    if (data == nullptr) throw std::bad_alloc();
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(length));
    // A short read frees the buffer rather than handing back a partly filled one.
    if (static_cast<std::uint64_t>(in.gcount()) != length) {
        std::free(data);
        return false;
    }
    *buffer = data;
    *size = length;
    return true;
}

// The checksum covers the whole file, and an empty buffer skips it but is then rejected by the
// length test.
bool ValidateEntryPointBuffer(const std::uint8_t* buffer, std::uint64_t size) {
    if (size != 0 && !ChecksumPasses(buffer, size)) {
        SMBIOS_TRACE("Entry point buffer checksum validation failed.");
        return false;
    }
    // Too short to name any entry point.
    if (size < 4) return false;
    // Only the "_SM_" anchor has an intermediate entry point to check; any other anchor is
    // accepted once the checksum passes.
    if (std::memcmp(buffer, "_SM_", 4) != 0) return true;
    // The zeroed work area lets a buffer shorter than 36 bytes be checked without reading past its
    // end; the missing bytes count as zero.
    std::uint8_t work[kWorkAreaLength] = {};
    std::memcpy(work, buffer, size < kWorkAreaLength ? size : kWorkAreaLength);
    return IntermediateEntryPointValid(work + 16);
}

// Reads count bytes at a physical address by mapping the one page that holds it. Example with
// 4096-byte pages: address 0xFE845 gives lead 0x845, the page at 0xFE000 is mapped and the byte is
// copied from map + 0x845.
bool GetValueByOffset(std::uint64_t address, std::uint32_t count, void* destination) {
    SMBIOS_TRACE("GetValueByOffset(): Inside GetValueByOffset");
    const std::string device = quon::platform::smbios_sources().memory_device;
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = address % page;
    void* map = MAP_FAILED;
    if (RangeReadable(fd, address, count)) {
        map = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(address - lead));
    }
    if (map == MAP_FAILED) {
        SMBIOS_TRACE("GetValueByOffset(): Unable to map requested Address range");
        ::close(fd);
        return false;
    }
    bool result = false;
    // A request that would run past the single mapped page is refused instead of mapping more.
    if (lead + count <= page) {
        std::memcpy(destination, static_cast<std::uint8_t*>(map) + lead, count);
        SMBIOS_TRACE("GetValueByOffset(): Exiting GetValueByOffset()");
        result = true;
    } else {
        SMBIOS_TRACE("GetValueByOffset(): Invalid offset requested");
    }
    ::munmap(map, page);
    ::close(fd);
    return result;
}

// The table fields start empty; nothing is read until Initialize.
CSMBIOSInventory::CSMBIOSInventory()
    : m_flagValue(0),
      m_pTable(nullptr),
      m_tableLength(0),
      m_isESXiDevice(false),
      m_pMapBase(nullptr),
      m_mapLength(0) {
    // The marker name is looked up relative to the working directory, so debug logging depends on
    // where the process was started.
    if (PlatformIsFileExists(kQafDebugLogMarker)) {
        CDebugLogger::GetInstance()->Open(kBaseUtilsLogFile);
    }
}

// Releases the table through FreeRawBIOSTable, so a mapped table is unmapped and a copied one
// freed.
CSMBIOSInventory::~CSMBIOSInventory() {
    FreeRawBIOSTable();
    CDebugLogger::GetInstance()->Close();
}

// Closes only the log; a fetched table stays usable until FreeRawBIOSTable or destruction.
void CSMBIOSInventory::Terminate() {
    SMBIOS_TRACE("CSMBIOSInventory::Terminate() - close baseutils.log");
    CDebugLogger::GetInstance()->Close();
}

// Returns false when none of the three sources yields a table.
bool CSMBIOSInventory::Initialize() { return FetchRawBIOSTable(); }

bool CSMBIOSInventory::FetchRawBIOSTable() {
    SMBIOS_TRACE("Entered FetchRawBIOSTable");
    bool result = FetchRawBIOSTableLinux();
    SMBIOS_TRACE("Exiting FetchRawBIOSTable");
    return result;
}

bool CSMBIOSInventory::ReadFileToBuffer(const char* path, std::uint8_t** buffer,
                                        std::uint64_t* size) {
    return ::ReadFileToBuffer(path, buffer, size);
}

bool CSMBIOSInventory::GetValueByOffset(std::uint64_t address, std::uint32_t count,
                                        void* destination) {
    return ::GetValueByOffset(address, count, destination);
}

bool CSMBIOSInventory::ValidateIntermediateEntryPoint(const std::uint8_t* pointer) {
    return IntermediateEntryPointValid(pointer);
}

// On success the table is a heap copy, so m_pMapBase is cleared and FreeRawBIOSTable will release
// it with std::free.
bool CSMBIOSInventory::FetchRawBIOSTableLinuxFromDMI() {
    SMBIOS_TRACE("Entered FetchRawBIOSTableLinuxFromDMI");
    const quon::platform::SmbiosSources sources = quon::platform::smbios_sources();
    bool result = false;
    std::uint8_t* entry = nullptr;
    std::uint64_t entrySize = 0;
    if (::ReadFileToBuffer(sources.entry_point_file.c_str(), &entry, &entrySize)) {
        // The entry point buffer is only validated and is freed before the table is read.
        const bool valid = ValidateEntryPointBuffer(entry, entrySize);
        std::free(entry);
        std::uint8_t* table = nullptr;
        std::uint64_t tableSize = 0;
        if (valid && ::ReadFileToBuffer(sources.table_file.c_str(), &table, &tableSize)) {
            // The length must fit m_tableLength, which is a signed 32-bit field; a larger table is
            // freed and the fetch fails.
            if (tableSize <= static_cast<std::uint64_t>(INT32_MAX)) {
                m_pMapBase = nullptr;
                m_pTable = table;
                m_tableLength = static_cast<std::int32_t>(tableSize);
                result = true;
            } else {
                std::free(table);
            }
        }
    }
    SMBIOS_TRACE("Exiting FetchRawBIOSTableLinuxFromDMI");
    return result;
}

// Sources are tried in order: DMI files, the memory device, then the ESXi device when the memory
// device cannot be opened. The catch turns an allocation failure in any path, including
// ReadFileToBuffer, into a false return.
bool CSMBIOSInventory::FetchRawBIOSTableLinux() {
    SMBIOS_TRACE("Entered FetchRawBIOSTableLinux");
    try {
        if (FetchRawBIOSTableLinuxFromDMI()) return true;
        const quon::platform::SmbiosSources sources = quon::platform::smbios_sources();
        int fd = ::open(sources.memory_device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fd = ::open(sources.esxi_device.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            // The flag is never reset, so a later fetch on this object keeps taking the ESXi path.
            m_isESXiDevice = true;
        }

        if (!m_isESXiDevice) {
            SMBIOS_TRACE("Found Linux System");
            // Mappings must start on a page boundary, so the window begins lead bytes early and
            // base skips them again.
            const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
            const std::uint64_t lead = kSearchStart % page;
            const std::size_t windowLength = static_cast<std::size_t>(lead + kSearchLength);
            void* window = MAP_FAILED;
            if (RangeReadable(fd, kSearchStart - lead, windowLength)) {
                window = ::mmap(nullptr, windowLength, PROT_READ, MAP_SHARED, fd,
                                static_cast<off_t>(kSearchStart - lead));
            }
            if (window == MAP_FAILED) {
                SMBIOS_TRACE("Unable to map requested Address range for EPS");
                ::close(fd);
                return false;
            }
            const std::uint8_t* base = static_cast<const std::uint8_t*>(window) + lead;
            const std::uint8_t* anchor = nullptr;
            std::uint64_t at = 0;
            // The anchor must lie wholly inside the window; the first match wins.
            for (; at + 4 <= kSearchLength; at += 8) {
                if (std::memcmp(base + at, "_SM_", 4) == 0) {
                    anchor = base + at;
                    break;
                }
            }
            if (anchor == nullptr) {
                SMBIOS_TRACE("No Entry Point Structure Found");
                ::munmap(window, windowLength);
                ::close(fd);
                return false;
            }
            SMBIOS_TRACE("Anchor String matched");
            // Byte 5 holds the entry point length, which also sets how many bytes the checksum
            // covers.
            const std::uint8_t length = anchor[5];
            // The entry point and the bytes checked must lie inside the window.
            const bool inside =
                at + kEntryPointLength <= kSearchLength && at + length <= kSearchLength;
            if (!inside || (length != 0 && !ChecksumPasses(anchor, length))) {
                SMBIOS_TRACE("Checksum Failure");
                ::munmap(window, windowLength);
                ::close(fd);
                return false;
            }
            // The window is unmapped once these two fields are copied out; the anchor pointer is
            // not used after that.
            const std::uint16_t tableLength = ReadU16(anchor + 22);
            const std::uint32_t address = ReadU32(anchor + 24);
            ::munmap(window, windowLength);

            // The table is mapped page-aligned as well. Example with 4096-byte pages: address
            // 0xE1234 gives lead2 0x234, the mapping starts at 0xE1000 with length 0x234 plus the
            // table length, and m_pTable points 0x234 bytes into it.
            const std::uint64_t lead2 = address % page;
            const std::size_t mapLength = static_cast<std::size_t>(lead2 + tableLength);
            void* map = MAP_FAILED;
            // A zero-length table would give a zero-length mapping, so it is refused here.
            if (mapLength != 0 && RangeReadable(fd, address - lead2, mapLength)) {
                map = ::mmap(nullptr, mapLength, PROT_READ, MAP_SHARED, fd,
                             static_cast<off_t>(address - lead2));
            }
            if (map == MAP_FAILED) {
                SMBIOS_TRACE("Unable to map requested Address range for SMBIOS Tables");
                ::close(fd);
                return false;
            }
            // m_pMapBase and m_mapLength are kept because munmap needs the aligned base and full
            // length, not m_pTable.
            m_pMapBase = map;
            m_mapLength = static_cast<std::uint32_t>(mapLength);
            m_pTable = static_cast<std::uint8_t*>(map) + lead2;
            m_tableLength = tableLength;
            ::close(fd);
            return true;
        }

        SMBIOS_TRACE("Found ESXi System");
        std::uint8_t entry[kEntryPointLength] = {};
        // The ESXi device is read as a stream: the entry point first, then the table data that
        // follows it.
        ssize_t got = ::read(fd, entry, sizeof entry);
        if (got == 0) {
            SMBIOS_TRACE("Unable to read from table");
            ::close(fd);
            return false;
        }
        ::lseek(fd, 0, SEEK_SET);
        if (std::memcmp(entry, "_SM_", 4) != 0) {
            SMBIOS_TRACE("Anchor String didn't match");
            ::close(fd);
            return false;
        }
        SMBIOS_TRACE("Anchor String matched");
        const std::uint8_t length = entry[5];
        // Only the 31 bytes read can be checked.
        if (length > kEntryPointLength || (length != 0 && !ChecksumPasses(entry, length))) {
            SMBIOS_TRACE("Checksum Failure");
            ::close(fd);
            return false;
        }
        const std::uint16_t tableLength = ReadU16(entry + 22);
        // calloc of at least one byte keeps a zero table length from producing a null pointer that
        // would read as an allocation failure.
        std::uint8_t* table =
            static_cast<std::uint8_t*>(std::calloc(tableLength != 0 ? tableLength : 1, 1));
        if (table == nullptr) {
            ::close(fd);
            throw std::bad_alloc();
        }
        ::lseek(fd, length, SEEK_SET);
        ssize_t read = ::read(fd, table, tableLength);
        if (read <= 0) {
            SMBIOS_TRACE("Unable to read from table");
            std::free(table);
            ::close(fd);
            return false;
        }
        m_pTable = table;
        // The length kept is the byte count actually read, which may be less than the header's
        // table length.
        m_tableLength = static_cast<std::int32_t>(read);
        ::close(fd);
        return true;
    } catch (const std::bad_alloc&) {
        SMBIOS_TRACE("Exception occured");
        return false;
    }
}

// Safe to call when nothing is held and repeatedly; a non-null m_pMapBase means the table was
// mapped, otherwise it was allocated with malloc or calloc.
bool CSMBIOSInventory::FreeRawBIOSTable() {
    SMBIOS_TRACE("Entered FreeRawBIOSTable");
    if (m_pTable == nullptr) return true;
    if (m_pMapBase != nullptr) {
        SMBIOS_TRACE("Cleaning up memory of Virtual Map Address by munmap.");
        ::munmap(m_pMapBase, m_mapLength);
        m_pMapBase = nullptr;
    } else {
        std::free(m_pTable);
    }
    m_pTable = nullptr;
    m_tableLength = 0;
    SMBIOS_TRACE("Exiting FreeRawBIOSTable");
    return true;
}

// Returns the offset just past the double NUL that ends the string set after the formatted area.
// Example: a 4-byte header followed by 'A', 0, 0 at start 0 stops at i = 5 and returns 7. With no
// terminator it returns the table length, which ends the callers' walks.
std::size_t CSMBIOSInventory::SkipStructure(std::size_t start, std::size_t formattedLength) const {
    const std::size_t length = static_cast<std::size_t>(m_tableLength);
    std::size_t i = start + formattedLength;
    while (i + 1 < length && !(m_pTable[i] == 0 && m_pTable[i + 1] == 0)) ++i;
    return i + 1 < length ? i + 2 : length;
}

// Finds string number `number` (counting from 1) in the string set after the formatted area.
// Example: a set of "AB", "CD" then a NUL: number 2 skips "AB" and yields "CD", number 3 finds the
// ending NUL and fails. Number 0 means no string and succeeds with an empty result.
bool CSMBIOSInventory::FindString(const std::uint8_t* start, int formattedLength, int number,
                                  std::string& out) const {
    out.clear();
    if (number == 0) return true;
    const std::uint8_t* end = m_pTable + m_tableLength;
    const std::uint8_t* p = start + formattedLength;
    for (int k = 1; k < number; ++k) {
        // An empty string here is the end of the string set: no such string.
        if (p >= end || *p == 0) return false;
        const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        if (nul == nullptr) return false;
        p = static_cast<const std::uint8_t*>(nul) + 1;
    }
    // SMBIOS strings are never empty: a NUL after a skipped string ends the set.
    if (p >= end || (number > 1 && *p == 0)) return false;
    const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (nul == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(p), static_cast<const std::uint8_t*>(nul) - p);
    return true;
}

// instance counts matches from 0, so instance 1 is the second structure of the type. On success
// start points at the structure's header and formattedLength holds its length byte.
bool CSMBIOSInventory::getSMBIOSStruct(int* formattedLength, const std::uint8_t** start, int type,
                                       int instance) {
    SMBIOS_TRACE("getSMBIOSStruct:Entered getSMBIOSStruct");
    SMBIOS_TRACE("Searching for SMBIOS structure: " + Hex(static_cast<unsigned>(type)));
    if (m_pTable == nullptr) {
        SMBIOS_TRACE("getSMBIOSStruct: BIOS Tables not initialized.");
        return false;
    }
    const std::size_t length = m_tableLength > 0 ? static_cast<std::size_t>(m_tableLength) : 0;
    bool found = false;
    int count = 0;
    std::size_t v = 0;
    // Both header bytes must lie inside the table before they are read.
    while (v + 1 < length) {
        const int t = m_pTable[v];
        const std::size_t w = m_pTable[v + 1];
        if (t == kEndOfTable) break;
        // A header that claims less than itself or a formatted area running
        // past the table ends the walk.
        if (w < 4 || v + w > length) break;
        if (t == type) {
            SMBIOS_TRACE("getSMBIOSStruct:Requested structure found");
            if (count == instance) {
                SMBIOS_TRACE("getSMBIOSStruct:Requested Instance number of the structure found");
                *start = m_pTable + v;
                *formattedLength = static_cast<int>(w);
                found = true;
                break;
            }
            ++count;
        }
        v = SkipStructure(v, w);
    }
    SMBIOS_TRACE("getSMBIOSStruct:Exiting getSMBIOSStruct");
    return found;
}

// On success *out is a NUL-terminated copy allocated with new[] that the caller must release with
// delete[].
bool CSMBIOSInventory::getDataFromTable(int type, int offset, int length, char** out,
                                        int instance) {
    SMBIOS_TRACE("Entered getDataFromTable");
    try {
        int formatted = 0;
        const std::uint8_t* start = nullptr;
        if (!getSMBIOSStruct(&formatted, &start, type, instance)) {
            SMBIOS_TRACE("Exiting getDataFromTable");
            return false;
        }
        // For this type the bytes themselves are copied: `length` raw bytes from `offset`, all
        // inside the formatted area, plus a terminating NUL.
        if (type == 208) {
            SMBIOS_TRACE("Quon Revision Structure Found");
            if (offset < 0 || length < 0 || offset + length > formatted) {
                SMBIOS_TRACE("Exiting getDataFromTable");
                return false;
            }
            char* copy = new char[static_cast<std::size_t>(length) + 1]();
            std::memcpy(copy, start + offset, static_cast<std::size_t>(length));
            *out = copy;
            SMBIOS_TRACE(std::string("Requested Information found") + copy);
            return true;
        }
        int number = 0;
        if (type == 11) {
            SMBIOS_TRACE("OEM Structure Found");
            // For this type the low byte of offset is used directly as the string number, so
            // GetOEMName's offset 1 asks for the first OEM string.
            number = offset & 0xFF;
        } else {
            if (offset < 0 || offset >= formatted) {
                SMBIOS_TRACE("Exiting getDataFromTable");
                return false;
            }
            // Otherwise the byte at offset in the formatted area is the string number. Example:
            // GetBiosVersion reads type 0 offset 5, and a value of 2 there selects the second
            // string.
            number = start[offset];
        }
        std::string text;
        if (!FindString(start, formatted, number, text)) {
            SMBIOS_TRACE("Exiting getDataFromTable");
            return false;
        }
        char* copy = new char[text.size() + 1]();
        std::memcpy(copy, text.data(), text.size());
        *out = copy;
        SMBIOS_TRACE("Requested Data Found: " + text);
        return true;
    } catch (const std::bad_alloc&) {
        SMBIOS_TRACE("Exception occured");
        SMBIOS_TRACE("Exiting getDataFromTable");
        return false;
    }
}

// Failure and an empty string both return an empty result; the length of 0 is ignored by every
// type but 208.
std::string CSMBIOSInventory::GetField(const char* name, int type, int offset,
                                       const char* failure) {
    SMBIOS_TRACE(std::string("Entered ") + name);
    char* text = nullptr;
    if (getDataFromTable(type, offset, 0, &text, 0) && text != nullptr) {
        std::string result = text;
        delete[] text;
        SMBIOS_TRACE(std::string("Exiting ") + name);
        return result;
    }
    SMBIOS_TRACE(failure);
    return {};
}

std::string CSMBIOSInventory::GetBiosVersion() {
    return GetField("GetBiosVersion", 0, 5, "Unable to fetch BIOS Version");
}
std::string CSMBIOSInventory::GetVendorName() {
    return GetField("GetVendorName", 0, 4, "Unable to fetch Vendor Name");
}
std::string CSMBIOSInventory::GetProductName() {
    return GetField("GetProductName", 1, 5, "Unable to fetch Product Name");
}
std::string CSMBIOSInventory::GetManufacturerName() {
    return GetField("GetManufacturerName", 1, 4, "Unable to fetch Manufacturer Name");
}
std::string CSMBIOSInventory::GetSerialNumber() {
    return GetField("GetSerialNumber", 1, 7, "Unable to fetch Serial Number");
}
std::string CSMBIOSInventory::GetOEMName() {
    return GetField("GetOEMName", 11, 1, "Unable to fetch OEM Name");
}

// The match is exact and case-sensitive.
bool CSMBIOSInventory::IsQuonSystem(const std::string& text) {
    SMBIOS_TRACE("Entered IsQuonSystem");
    return text == "Quon System";
}

// Only systems whose first OEM string matches IsQuonSystem get an ID. The table's byte at offset 6
// is used unless it equals 0xFE, in which case the little-endian word at offset 8 is used; output
// is uppercase hex such as "0x1A" or "0x0123".
std::string CSMBIOSInventory::GetSystemID() {
    SMBIOS_TRACE("Entered GetSystemID");
    if (!IsQuonSystem(GetOEMName())) {
        SMBIOS_TRACE("Skipping SystemID on Non-Quon System");
        return {};
    }
    char* data = nullptr;
    if (!getDataFromTable(208, 6, 1, &data, 0)) {
        SMBIOS_TRACE("Unable to fetch Data");
        // Memory is consulted only when the byte itself cannot be read, not when the word read
        // fails.
        return GetSystemIdFromMemory();
    }
    const std::uint8_t single = static_cast<std::uint8_t>(data[0]);
    delete[] data;
    char text[16];
    if (single != 0xFE) {
        SMBIOS_TRACE("Single Byte System ID on the system");
        std::snprintf(text, sizeof text, "0x%02X", single);
        return text;
    }
    char* word = nullptr;
    if (!getDataFromTable(208, 8, 2, &word, 0)) {
        SMBIOS_TRACE("Unable to fetch Single Byte System ID");
        return {};
    }
    const std::uint16_t value = ReadU16(reinterpret_cast<const std::uint8_t*>(word));
    delete[] word;
    std::snprintf(text, sizeof text, "0x%04X", value);
    SMBIOS_TRACE("Exiting GetSystemID");
    return text;
}

// This path prints lowercase hex, unlike GetSystemID, so text from the two paths differs in case
// for the same value.
std::string CSMBIOSInventory::GetSystemIdFromMemory() {
    std::uint8_t single = 0;
    if (!::GetValueByOffset(kSystemIdByteAddress, 1, &single)) {
        SMBIOS_TRACE("GetSystemIdFromMemory(): GetValueByOffset Failed");
        return {};
    }
    char text[16];
    if (single != 0xFE && single != 0) {
        std::snprintf(text, sizeof text, "0x%02x", single);
        SMBIOS_TRACE(
            std::string("GetSystemIdFromMemory(): Found Single Byte system ID on the system: ") +
            text);
        return text;
    }
    SMBIOS_TRACE("Single byte System ID value is 0xFE. Checking two byte system ID on the system");
    std::uint8_t word[2] = {};
    // A word of zero counts as no ID and gives an empty result.
    if (::GetValueByOffset(kSystemIdWordAddress, 2, word) && ReadU16(word) != 0) {
        std::snprintf(text, sizeof text, "0x%04x", ReadU16(word));
        SMBIOS_TRACE(
            std::string("GetSystemIdFromMemory(): Found Two Byte system ID on the system: ") +
            text);
        return text;
    }
    SMBIOS_TRACE("GetSystemIdFromMemory(): Unable to get system ID from memory");
    return {};
}

// Scans each token structure's 5-byte entries from offset 12: a 16-bit token, then bytes 3 and 4
// used as an AND mask and an OR value. 0xFFFF ends one structure's list and moves on to the next
// instance. Only the first matching entry is used.
bool CSMBIOSInventory::WalkTokens(std::uint16_t token, bool applyFlag) {
    for (int instance = 0; instance < kMaxTokenInstances; ++instance) {
        int formatted = 0;
        const std::uint8_t* start = nullptr;
        if (!getSMBIOSStruct(&formatted, &start, kTokenStructure, instance)) break;
        SMBIOS_TRACE("findToken:getSMBIOSStruct returned successfully.");
        // Whole five-byte entries inside the formatted area only.
        for (int offset = 12; offset + 5 <= formatted; offset += 5) {
            const std::uint16_t found = ReadU16(start + offset);
            if (found == 0xFFFF) break;
            if (found != token) continue;
            if (applyFlag) {
                SMBIOS_TRACE("*((u16 *)pTokenAddr) value is - " + Hex(found) + " ");
                // Example: m_flagValue 0x0F with mask 0x7F and value 0x80 becomes (0x0F & 0x7F) |
                // 0x80 = 0x8F; the result accumulates across calls.
                m_flagValue = static_cast<std::uint8_t>((m_flagValue & start[offset + 3]) |
                                                        start[offset + 4]);
                SMBIOS_TRACE("Flag value to set : " + Hex(m_flagValue));
                SMBIOS_TRACE("findToken:Successfully got the D4_54_04h offset value.");
            } else {
                SMBIOS_TRACE("findToken:Successfully got the token.");
            }
            return true;
        }
    }
    return false;
}

// Only reports whether the token is present; m_flagValue is left unchanged.
bool CSMBIOSInventory::findToken(std::uint16_t token) {
    SMBIOS_TRACE("findToken:Entered findToken");
    SMBIOS_TRACE("Searching for Token value: " + Hex(token));
    if (m_pTable == nullptr) {
        SMBIOS_TRACE("findToken:BIOS Tables not initialized.");
        return false;
    }
    if (WalkTokens(token, false)) return true;
    SMBIOS_TRACE("Exiting findToken");
    return false;
}

// Same search as findToken for token 0x5C, but a match also updates m_flagValue.
bool CSMBIOSInventory::GetCMOSEqEFIVarData() {
    SMBIOS_TRACE("Entering CSMBIOSInventory::GetCMOSEqEFIVarData()");
    SMBIOS_TRACE("Searching for Token value: " + Hex(0x5C));
    if (m_pTable == nullptr) {
        SMBIOS_TRACE("findToken:BIOS Tables not initialized.");
        return false;
    }
    if (WalkTokens(0x5C, true)) return true;
    SMBIOS_TRACE("CSMBIOSInventory::GetCMOSEqEFIVarData()");
    return false;
}

// Byte 4 of the OEM structure gives the string count. Strings are appended to list, which is not
// cleared first, and true is returned even if an allocation failure stops the loop part way.
bool CSMBIOSInventory::getOEMStringsFromTable(std::vector<std::string>& list, int instance) {
    SMBIOS_TRACE("Entered getOEMStringsFromTable");
    int formatted = 0;
    const std::uint8_t* start = nullptr;
    if (!getSMBIOSStruct(&formatted, &start, 11, instance) || formatted < 5) {
        SMBIOS_TRACE("Failed to get OEM Structure");
        return false;
    }
    SMBIOS_TRACE("OEM Structure Found");
    const int count = start[4];
    SMBIOS_TRACE("Total number of OEM strings = " + std::to_string(count));
    try {
        for (int number = 1; number <= count; ++number) {
            std::string text;
            // A count beyond the strings present stops at the end of the set.
            if (!FindString(start, formatted, number, text)) break;
            list.push_back(text);
        }
    } catch (const std::bad_alloc&) {
        SMBIOS_TRACE("Exception occured");
    }
    SMBIOS_TRACE("Exiting getOEMStringsFromTable");
    return true;
}

// Fetches the table on first use; if that fails the OEM lookup below finds nothing and false is
// returned. Any OEM string containing "26[1]" counts as a match.
bool CSMBIOSInventory::getNVMERAIDMode() {
    SMBIOS_TRACE("Entering CSMBIOSInventory::getNVMERAIDMode()");
    if (m_pTable == nullptr) {
        bool fetched = FetchRawBIOSTable();
        SMBIOS_TRACE(std::string("getNVMERAIDMode:: SMBIOSInventory init status = ") +
                     (fetched ? "success" : "failure"));
    }
    std::vector<std::string> strings;
    getOEMStringsFromTable(strings, 0);
    for (const std::string& text : strings) {
        if (text.find("26[1]") != std::string::npos) {
            SMBIOS_TRACE("getNVMERAIDMode:: Found NVME RAID mode from SMBIOS " + text);
            return true;
        }
    }
    SMBIOS_TRACE("Leaving CSMBIOSInventory::getNVMERAIDMode()");
    return false;
}

// Counts every structure of the type before the end-of-table structure or the first bad header; 0
// when no table is held.
int CSMBIOSInventory::GetDeviceCountMatchingStructNumber(std::uint32_t type) {
    SMBIOS_TRACE("Started GetDeviceCountMatchingStructNumber() with structNumber : " + Hex(type));
    if (m_pTable == nullptr) {
        SMBIOS_TRACE("GetDeviceCountMatchingStructNumber(): BIOS Tables not initialized.");
        return 0;
    }
    const std::size_t length = m_tableLength > 0 ? static_cast<std::size_t>(m_tableLength) : 0;
    int count = 0;
    std::size_t v = 0;
    while (v + 1 < length) {
        const std::uint32_t t = m_pTable[v];
        const std::size_t w = m_pTable[v + 1];
        if (t == kEndOfTable || w < 4 || v + w > length) break;
        if (t == type) {
            SMBIOS_TRACE("GetDeviceCountMatchingStructNumber(): Requested structure found");
            ++count;
        }
        v = SkipStructure(v, w);
    }
    SMBIOS_TRACE("GetDeviceCountMatchingStructNumber(): Exiting getSMBIOSStruct");
    return count;
}

// Finds the first structure of request.structType whose bytes at the two criteria offsets equal
// the criteria values when read as signed bytes. Every offset is checked against the formatted
// length before use. On a match, request.value gets the little-endian word and request.string a
// new[] copy that the caller must delete[].
bool CSMBIOSInventory::GetDataWithMatchingBDF(const SMBIOSMatchCriteria& criteria,
                                              SMBIOSFieldRequest& request) {
    SMBIOS_TRACE("Entered GetDataWithMatchingBDF");
    if (m_pTable == nullptr) {
        SMBIOS_TRACE("BIOS Tables not initialized.");
        return false;
    }
    auto inside = [](std::int32_t offset, std::size_t size, std::size_t formatted) {
        return offset >= 0 && static_cast<std::size_t>(offset) + size <= formatted;
    };
    try {
        const std::size_t length = m_tableLength > 0 ? static_cast<std::size_t>(m_tableLength) : 0;
        std::size_t v = 0;
        // This walk does not stop at the end-of-table structure.
        while (v + 1 < length) {
            const std::uint32_t t = m_pTable[v];
            const std::size_t w = m_pTable[v + 1];
            if (w < 4 || v + w > length) break;
            const std::uint8_t* start = m_pTable + v;
            if (t == request.structType) {
                SMBIOS_TRACE("Systems Slots structure Found\n");
                if (inside(criteria.firstOffset, 1, w) && inside(criteria.secondOffset, 1, w) &&
                    static_cast<std::int8_t>(start[criteria.firstOffset]) == criteria.firstValue &&
                    static_cast<std::int8_t>(start[criteria.secondOffset]) ==
                        criteria.secondValue &&
                    inside(request.valueOffset, 2, w) && inside(request.stringNumberOffset, 1, w)) {
                    request.value = ReadU16(start + request.valueOffset);
                    SMBIOS_TRACE("bus device function matched.");
                    std::string text;
                    // The FindString result is not checked, so a missing string leaves
                    // request.string empty while the call still succeeds.
                    FindString(start, static_cast<int>(w), start[request.stringNumberOffset], text);
                    char* copy = new char[text.size() + 1]();
                    std::memcpy(copy, text.data(), text.size());
                    request.string = copy;
                    SMBIOS_TRACE("Exiting GetDataWithMatchingBDF");
                    return true;
                }
            }
            v = SkipStructure(v, w);
        }
    } catch (const std::bad_alloc&) {
        SMBIOS_TRACE("Exception occured");
    }
    SMBIOS_TRACE("Exiting GetDataWithMatchingBDF");
    return false;
}
