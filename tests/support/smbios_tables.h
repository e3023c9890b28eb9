// SMBIOS test material: a structure-table builder, the three source images
// (the kernel's files, a physical-memory image, the ESXi device) made from one
// entry point and table, and dmidecode's dump format for the oracle.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing_hooks.h"
#include "platform/testing_hooks.h"
#include "support/reset_between_tests.h"

// The base and platform libraries start every test as in a fresh process.
QUON_RESET_BEFORE_EACH_TEST(quon::base::testing::reset_base_state_for_testing);
QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_platform_state_for_testing);

namespace quon::platform_test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::uint8_t checksum_byte(const Bytes& bytes, std::size_t from, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(-sum);
}

// Structures in table order; each gets its header, formatted area and strings.
class TableBuilder {
  public:
    TableBuilder& add(std::uint8_t type, const Bytes& formatted,
                      const std::vector<std::string>& strings, std::uint16_t handle = 0) {
        table_.push_back(type);
        table_.push_back(static_cast<std::uint8_t>(4 + formatted.size()));
        table_.push_back(static_cast<std::uint8_t>(handle & 0xFF));
        table_.push_back(static_cast<std::uint8_t>(handle >> 8));
        table_.insert(table_.end(), formatted.begin(), formatted.end());
        for (const auto& s : strings) {
            table_.insert(table_.end(), s.begin(), s.end());
            table_.push_back(0);
        }
        if (strings.empty()) table_.push_back(0);
        table_.push_back(0);
        return *this;
    }
    TableBuilder& raw(const Bytes& bytes) {
        table_.insert(table_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    TableBuilder& end() { return add(127, {}, {}, 0xFEFF); }
    const Bytes& bytes() const { return table_; }

  private:
    Bytes table_;
};

// Type 1 with manufacturer, product and serial strings 1, 2 and 3.
inline Bytes system_info(std::uint8_t manufacturer = 1, std::uint8_t product = 2,
                         std::uint8_t serial = 3) {
    Bytes f(0x1B - 4, 0);
    f[0] = manufacturer;
    f[1] = product;
    f[3] = serial;
    return f;
}

// A 64-bit entry point for a table of `length` bytes, checksum included.
inline Bytes entry_point_3(std::size_t length, std::uint64_t address = 0xE8000) {
    Bytes ep(24, 0);
    const char anchor[] = "_SM3_";
    std::copy(anchor, anchor + 5, ep.begin());
    ep[6] = 0x18;
    ep[7] = 3;
    ep[8] = 2;
    ep[10] = 1;
    for (int i = 0; i < 4; ++i) ep[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    for (int i = 0; i < 8; ++i) ep[16 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    ep[5] = checksum_byte(ep, 0, 24);
    return ep;
}

// A 32-bit entry point ("_SM_", "_DMI_") with both checksums.
inline Bytes entry_point_2(std::size_t length, std::uint32_t address = 0xE8000) {
    Bytes ep(31, 0);
    const char anchor[] = "_SM_";
    std::copy(anchor, anchor + 4, ep.begin());
    ep[5] = 0x1F;
    ep[6] = 2;
    ep[7] = 8;
    const char dmi[] = "_DMI_";
    std::copy(dmi, dmi + 5, ep.begin() + 16);
    ep[22] = static_cast<std::uint8_t>(length & 0xFF);
    ep[23] = static_cast<std::uint8_t>(length >> 8);
    for (int i = 0; i < 4; ++i) ep[24 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    ep[30] = 0x28;
    ep[21] = checksum_byte(ep, 16, 15);
    ep[4] = checksum_byte(ep, 0, 31);
    return ep;
}

inline std::uint32_t table_address(const Bytes& ep) {
    return static_cast<std::uint32_t>(ep[24] | (ep[25] << 8) | (ep[26] << 16) | (ep[27] << 24));
}

// Writes `bytes` at `offset` of a file, growing it as needed (holes read as zero).
inline void write_at(const fs::path& path, std::uint64_t offset, const Bytes& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write");
}

// A 1 MiB physical-memory image: the entry point at `entry_address` in the BIOS
// search window, the table at the address the entry point names.
inline void make_memory_image(const fs::path& path, const Bytes& ep, const Bytes& table,
                              std::uint64_t entry_address = 0xF0010) {
    fs::remove(path);
    write_at(path, 0, Bytes(1));
    fs::resize_file(path, 0x100000);
    write_at(path, entry_address, ep);
    write_at(path, table_address(ep), table);
}

// The ESXi SMBIOS device: the entry point, then the table at its length byte.
inline void make_esxi_image(const fs::path& path, const Bytes& ep, const Bytes& table) {
    Bytes image = ep;
    image.resize(ep[5]);
    image.insert(image.end(), table.begin(), table.end());
    write_bytes(path, image);
}

// dmidecode's dump format: the entry point at 0 naming the table at offset 32.
inline Bytes make_dmidecode_dump(Bytes ep, const Bytes& table) {
    if (ep.size() >= 5 && std::string(ep.begin(), ep.begin() + 5) == "_SM3_") {
        for (int i = 0; i < 8; ++i) ep[16 + i] = i == 0 ? 32 : 0;
        ep[5] = 0;
        ep[5] = checksum_byte(ep, 0, ep[6]);
    } else {
        for (int i = 0; i < 4; ++i) ep[24 + i] = i == 0 ? 32 : 0;
        ep[21] = 0;
        ep[21] = checksum_byte(ep, 16, 15);
        ep[4] = 0;
        ep[4] = checksum_byte(ep, 0, 31);
    }
    Bytes dump(32, 0);
    std::copy(ep.begin(), ep.end(), dump.begin());
    dump.insert(dump.end(), table.begin(), table.end());
    return dump;
}

}  // namespace quon::platform_test
