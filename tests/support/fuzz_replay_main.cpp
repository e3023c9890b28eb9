// Runs a libFuzzer harness as a plain program over its seed inputs, so that the
// harnesses build and run with every compiler and in every tree, not only with
// clang's fuzz preset:
//   NAME_replay PATH...
// Each PATH is a seed file or a folder whose files (and its subfolders' files)
// are fed one by one, in name order, after the empty input, as libFuzzer feeds
// its corpus. Exits 1 when a PATH cannot be read or no seed was found; a fault
// in the harness ends the program as it would end the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a harness: defined only by those that set something up first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The seed files under `path`, or `path` itself when it is a file; false when it
// cannot be read.
bool collect(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error)) return false;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) found.push_back(it->path());
    }
    if (error) return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

// Feeds one input in a buffer of exactly its size, so that a read past its end
// is caught under AddressSanitizer as the fuzzer would catch it.
void feed(const std::string& bytes) {
    // memcpy into a buffer made for overwriting: GCC 12 warns falsely
    // (-Wstringop-overflow) on a copy loop into `new[]` of the empty input.
    const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEED-FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "%s: cannot read the seeds at %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: no seed input found\n", argv[0]);
        return 1;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    feed(std::string());
    for (const fs::path& file : files) {
        // Named first: a harness that faults leaves the input's name last.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
            return 1;
        }
        feed(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::fprintf(stderr, "replayed %zu seed inputs and the empty input\n", files.size());
    return 0;
}
