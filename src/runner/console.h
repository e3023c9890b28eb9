// Everything the front end shows goes to standard output, line by line.
#pragma once

#include <string_view>

namespace quon {

// The fixed usage text (1754 bytes), the program's only help.
extern const std::string_view kUsageText;

// Writes the text and a newline to standard output and flushes, so console
// lines come before anything a child process writes to the same console.
void print_line(std::string_view text);

// Writes the usage text and one more newline.
void print_usage();

}  // namespace quon
