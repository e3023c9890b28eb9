/*
 * Reads a FAT volume label straight from an open device's bytes. ReadDeviceBytes serves every
 * read, either from a cache filled from offset 0 or from one reusable 4096-byte window, so a
 * returned pointer into the window lasts only until the next window read. ReadFatVolumeLabel
 * checks the boot sector, derives the volume geometry and walks the root directory: a fixed area
 * for FAT12/16, a cluster chain for FAT32. FatVolumeLabel runs it at offset 0 and turns the label
 * entry into a string.
 */
#include "platform/pmdata/fat_label.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace quon::pmdata {
namespace {

// Only an attribute byte exactly equal to this marks a label entry, so entries with further bits
// set are passed over.
constexpr std::uint8_t kAttributeVolumeLabel = 0x08;
constexpr std::size_t kEntrySize = 32;
// Bounds the FAT32 chain walk, so a chain that loops back on itself still ends.
constexpr int kMaxRootClusters = 99;
// The top four bits of a FAT32 entry are not part of the cluster number.
constexpr std::uint32_t kClusterMask = 0x0FFFFFFF;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads up to `length` bytes at `offset`; the number of bytes that arrived.
std::uint64_t read_at(int fd, std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset) {
    // Retries reads interrupted by a signal; stops at end of file, on any other error, or at an
    // offset off_t cannot hold, so the count may fall short.
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(at));
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

// No terminator is compared, so "MSWIN" matches any text that begins with it.
bool has_text(const std::uint8_t* sector, std::size_t at, const char* text) {
    return std::memcmp(sector + at, text, std::strlen(text)) == 0;
}

enum class WalkEnd { Exhausted, EmptyEntry };

// Walks whole entries of a directory area. FAT12/16 keep going to the last
// label entry; FAT32 stops at the first.
WalkEnd walk_entries(const DeviceBytes& area, bool firstWins, FatLabelEntry& entry, bool& found) {
    // A trailing part-entry shorter than 32 bytes is ignored.
    for (std::size_t at = 0; at + kEntrySize <= area.size; at += kEntrySize) {
        const std::uint8_t attribute = area.data[at + 11];
        if (attribute == 0) return WalkEnd::EmptyEntry;
        if (attribute == kAttributeVolumeLabel) {
            std::memcpy(entry.bytes, area.data + at, kEntrySize);
            found = true;
            if (firstWins) return WalkEnd::EmptyEntry;
        }
    }
    return WalkEnd::Exhausted;
}

}  // namespace

DeviceBytes ReadDeviceBytes(DeviceReader& reader, std::uint64_t offset, std::uint64_t length) {
    // An offset plus length that would wrap is a failed read.
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) return {};
    const std::uint64_t end = offset + length;
    // Reads ending inside the first 0x11000 bytes use the start cache; a read ending at 0x6000
    // after one ending at 512 refills bytes 0 to 0x6000.
    if (end <= kStartCacheSize) {
        if (!reader.startCache) {
            reader.startCache.reset(new (std::nothrow) std::uint8_t[kStartCacheSize]);
            if (!reader.startCache) return {};
        }
        if (reader.startCount < end) {
            // Refilled from the start of the device, so the cache stays one piece.
            reader.startCount = read_at(reader.fd, reader.startCache.get(), end, 0);
            if (reader.startCount < end) return {};
        }
        return {reader.startCache.get() + offset, static_cast<std::size_t>(length)};
    }
    // Larger reads are capped at 4096 bytes, so callers get and walk only the first 4096.
    const std::uint64_t wanted = length < kWindowSize ? length : kWindowSize;
    if (!reader.window) {
        reader.window.reset(new (std::nothrow) std::uint8_t[kWindowSize]);
        if (!reader.window) return {};
    }
    // A hit needs the whole capped range inside the current window.
    if (reader.windowCount > 0 && offset >= reader.windowOffset &&
        offset + wanted <= reader.windowOffset + reader.windowCount) {
        return {reader.window.get() + (offset - reader.windowOffset),
                static_cast<std::size_t>(wanted)};
    }
    reader.windowOffset = offset;
    reader.windowCount = read_at(reader.fd, reader.window.get(), wanted, offset);
    if (reader.windowCount < wanted) return {};
    return {reader.window.get(), static_cast<std::size_t>(wanted)};
}

std::int32_t ReadFatVolumeLabel(DeviceReader& reader, std::uint64_t offset, FatLabelEntry& entry,
                                bool& found) {
    found = false;
    DeviceBytes boot = ReadDeviceBytes(reader, offset, 512);
    if (boot.data == nullptr) return -1;
    const std::uint8_t* s = boot.data;
    // Fields at 0x52 are the FAT32 type text and at 0x36 the FAT12/16 one; anything else returns 0
    // with found false.
    const bool fat = has_text(s, 0x52, "MSWIN") || has_text(s, 0x52, "FAT32   ") ||
                     has_text(s, 0x36, "FAT16   ") || has_text(s, 0x36, "MSDOS") ||
                     has_text(s, 0x36, "FAT12   ");
    if (!fat) return 0;

    const std::uint64_t sectorSize = le16(s + 0x0B);
    if (sectorSize != 512 && sectorSize != 1024 && sectorSize != 2048 && sectorSize != 4096)
        return -1;
    const std::uint64_t perCluster = s[0x0D];
    const std::uint64_t reserved = le16(s + 0x0E);
    const std::uint64_t fats = s[0x10];
    const std::uint64_t rootEntries = le16(s + 0x11);
    // A zero 16-bit count means the 32-bit field holds it.
    const std::uint64_t total = le16(s + 0x13) != 0 ? le16(s + 0x13) : le32(s + 0x20);
    const std::uint64_t fatSectors = le16(s + 0x16) != 0 ? le16(s + 0x16) : le32(s + 0x24);
    const std::uint32_t rootCluster = le32(s + 0x2C);

    // A corrupt boot sector is no FAT volume: nothing below may divide by
    // zero, or reach for areas the volume does not have.
    if (perCluster == 0 || total == 0) return -1;
    // Worked example: 1 reserved sector, 2 FATs of 9 sectors give fatEnd 19; 224 root entries need
    // 14 sectors; 2880 sectors give (2880-14-19)/1 = 2847 clusters, a FAT12 volume.
    const std::uint64_t fatEnd = reserved + fats * fatSectors;
    const std::uint64_t rootSectors = (rootEntries * kEntrySize + sectorSize - 1) / sectorSize;
    if (fatEnd >= total || rootSectors >= total - fatEnd) return -1;
    const std::uint64_t clusters = (total - rootSectors - fatEnd) / perCluster;
    if (clusters == 0) return -1;

    // FAT12 and FAT16 share the fixed root area right after the FATs.
    if (clusters <= 65524) {  // FAT12 (up to 4084 clusters) and FAT16
        DeviceBytes root =
            ReadDeviceBytes(reader, offset + fatEnd * sectorSize, rootEntries * kEntrySize);
        // A root that cannot be read still returns 0, with found false.
        if (root.data != nullptr) walk_entries(root, false, entry, found);
        return 0;
    }

    // FAT32: the root directory is a cluster chain.
    const std::uint64_t clusterBytes = perCluster * sectorSize;
    const std::uint64_t fatBytes = fatSectors * sectorSize;
    std::uint64_t cluster = rootCluster;
    for (int i = 0; i < kMaxRootClusters; ++i) {
        if (cluster < 2 || cluster - 2 >= clusters) break;
        DeviceBytes area = ReadDeviceBytes(
            reader, offset + ((cluster - 2) * perCluster + fatEnd) * sectorSize, clusterBytes);
        if (area.data == nullptr) break;
        if (walk_entries(area, true, entry, found) == WalkEnd::EmptyEntry) break;
        // The next-cluster entry is 4 bytes at cluster*4 into the first FAT, which must hold it;
        // cluster 2 reads bytes 8 to 11.
        if (fats == 0 || cluster * 4 + 4 > fatBytes) break;
        DeviceBytes next = ReadDeviceBytes(reader, offset + reserved * sectorSize + cluster * 4, 4);
        if (next.data == nullptr) break;
        cluster = le32(next.data) & kClusterMask;
        // Zero marks a free cluster; end-of-chain values exceed the count and stop the loop at its
        // first check.
        if (cluster == 0) break;
    }
    return 0;
}

std::string FatVolumeLabel(int fd) {
    DeviceReader reader(fd);
    FatLabelEntry entry;
    bool found = false;
    // A bad boot sector or a volume without a label yields an empty string.
    if (ReadFatVolumeLabel(reader, 0, entry, found) != 0 || !found) return {};
    const char* name = reinterpret_cast<const char*>(entry.bytes);
    // The label is the entry's 11 name bytes, cut at the first NUL.
    return std::string(name, ::strnlen(name, 11));
}

}  // namespace quon::pmdata
