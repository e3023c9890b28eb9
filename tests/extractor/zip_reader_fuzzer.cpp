// Feeds arbitrary bytes to the archive reader as a package file: opening,
// listing and reading every member must stay within bounds whatever they say.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "extractor/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    auto archive = quon::zip::Archive::open(fd);
    if (archive) {
        std::vector<char> buffer(4096);
        for (std::size_t i = 0; i < archive->size(); ++i) {
            (void)archive->entry(i).unix_mode();
            auto member = archive->open_member(i);
            if (!member) continue;
            // A bounded number of blocks: a member may legitimately be large.
            for (int block = 0; block < 4096; ++block) {
                auto got = member->read(buffer);
                if (!got || got.value() == 0) break;
            }
        }
        (void)archive->index_of("Version.txt");
    }
    ::close(fd);
    return 0;
}
