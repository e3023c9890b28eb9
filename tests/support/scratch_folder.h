// A scratch folder of a test under /tmp, removed with all it holds when the
// test is done; paths below it by `/`.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quon::testing {

class ScratchFolder {
  public:
    // `prefix`: the start of its name, as "quon-module".
    explicit ScratchFolder(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        path_ = ::mkdtemp(name.data()) != nullptr ? name : "";
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string operator/(const std::string& below) const { return path_ + "/" + below; }

  private:
    std::string path_;
};

}  // namespace quon::testing
