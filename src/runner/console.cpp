#include "runner/console.h"

#include <cstdio>

namespace quon {

void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_usage() { print_line(kUsageText); }

}  // namespace quon
