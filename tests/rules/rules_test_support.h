// Helpers shared by the rule-engine tests: a scratch folder, the trace lines
// written since a mark, and UTF-16LE files as package.xml is shipped.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing_hooks.h"
#include "quon/library_side.h"
#include "support/reset_between_tests.h"

namespace quon::rules::testing {

// A fresh process's state: the base library's (the trace log among it) and no
// kept rule message.
inline void ResetProcessState() {
    quon::base::testing::reset_base_state_for_testing();
    free_activation_rule_message();
}
QUON_RESET_BEFORE_EACH_TEST(ResetProcessState);

// A fresh folder under the system temp folder, removed again at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quon-rules-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The message part of every trace line ("[time] : file: line: message").
inline std::vector<std::string> TraceMessages(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // After "] : ", the file name field, ":", the line field, ": ".
        size_t pos = line.find("] : ");
        if (pos == std::string::npos) continue;
        pos = line.find(':', pos + 4);
        if (pos == std::string::npos) continue;
        pos = line.find(": ", pos + 1);
        if (pos == std::string::npos) continue;
        messages.push_back(line.substr(pos + 2));
    }
    return messages;
}

// UTF-16LE with byte-order mark, for ASCII and Latin-1 text.
inline std::string Utf16LeWithBom(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

}  // namespace quon::rules::testing
