// The FAT12/16/32 volume label of a device, read straight from its boot sector
// and root directory: the secure-update disk is recognised by its label before
// anything mounts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quon::pmdata {

// Reads from the start of the device are served from one cache that is refilled
// from offset 0; later reads go through one 4096-byte window.
inline constexpr std::uint64_t kStartCacheSize = 0x11000;
inline constexpr std::uint64_t kWindowSize = 4096;

// One device being read. The descriptor is the caller's.
struct DeviceReader {
    explicit DeviceReader(int descriptor) : fd(descriptor) {}

    int fd;
    std::unique_ptr<std::uint8_t[]> startCache;  // allocated on first use
    std::uint64_t startCount = 0;                // bytes held from offset 0
    std::unique_ptr<std::uint8_t[]> window;      // allocated on first use
    std::uint64_t windowOffset = 0;
    std::uint64_t windowCount = 0;
};

// Bytes served by ReadDeviceBytes; `size` may be below the asked length (a
// window read is capped at 4096 bytes). `data` is null when the read failed.
struct DeviceBytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

DeviceBytes ReadDeviceBytes(DeviceReader& reader, std::uint64_t offset, std::uint64_t length);

// A 32-byte directory entry: name in bytes 0-10, attribute in byte 11.
struct FatLabelEntry {
    std::uint8_t bytes[32] = {};
};

// -1 when the sector cannot be read or is not a sound FAT boot sector; 0
// otherwise, with `found` telling whether `entry` holds the volume label.
std::int32_t ReadFatVolumeLabel(DeviceReader& reader, std::uint64_t offset, FatLabelEntry& entry,
                                bool& found);

// The label of the FAT volume at the start of an open device: the entry's name
// up to its first NUL, trailing blanks kept; empty when there is none.
std::string FatVolumeLabel(int fd);

}  // namespace quon::pmdata
