// The console side of the flows: plain printing, and the yes/no questions that
// read whole lines from standard input.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quon {

// Writes the text as it is to standard output at once, so that it reaches
// the console before any child process writes there (write_console).
void print(std::string_view text);

enum class Reply { Yes, No };

struct Answer {
    Reply reply = Reply::No;
    std::string text;  // the accepted line without its line end; empty at end of input
    bool end_of_input = false;
    // Why the input could not be read (an error, not its end); empty otherwise.
    std::string read_error;
};

// Reads lines from `in` until one is "Y", "Yes", "y", "yes" (yes) or "N",
// "No", "n", "no" (no), compared exactly after one trailing "\n" and then one
// "\r" are removed; every other line prints "Invalid input.\n". End of input
// counts as no, so a closed input never loops; a read error ends the reading
// too, with its reason in read_error, for the caller to say: it is no answer.
Answer read_yes_no(std::FILE* in);

}  // namespace quon
