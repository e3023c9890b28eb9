/*
 * Prints text straight to the console and asks yes/no questions, reading whole lines with getline
 * into one buffer that grows across retries and is freed once an answer stands.
 */
#include "runner/flows/console_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utility.h"

namespace quon {

void print(std::string_view text) { write_console(text); }

Answer read_yes_no(std::FILE* in) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    Answer answer;
    // An error of an earlier question says nothing about this one.
    if (std::ferror(in) != 0) std::clearerr(in);
    for (;;) {
        const ssize_t n = ::getline(&buffer, &capacity, in);
        if (n < 0) {
            // Saved first, since the calls after it may change errno.
            const int error = errno;
            // End of input and a read error both end as no, marked end_of_input.
            answer = Answer{Reply::No, "", true, {}};
            if (std::ferror(in) != 0) answer.read_error = std::strerror(error);
            break;
        }
        // Built from the length n, not from a terminating NUL.
        std::string line(buffer, static_cast<std::size_t>(n));
        trim_newline(line);
        if (line == "Y" || line == "Yes" || line == "y" || line == "yes") {
            answer = Answer{Reply::Yes, std::move(line), false, {}};
            break;
        }
        if (line == "N" || line == "No" || line == "n" || line == "no") {
            answer = Answer{Reply::No, std::move(line), false, {}};
            break;
        }
        print("Invalid input.\n");
    }
    std::free(buffer);
    return answer;
}

}  // namespace quon
