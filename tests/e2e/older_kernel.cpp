// Runs a program as on an older kernel (support/older_kernels.h): the filters
// are installed, then the program is started with them, and whatever it
// starts has them too. older_kernel ROW PROGRAM [ARG...], ROW one of
// "Current", "WithoutOpenat2", "Openat2Refused", "WithoutOpenat2AndStatx",
// "WithoutOpenat2StatxAndNameToHandleAt".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/older_kernels.h"

int main(int argc, char** argv) {
    using namespace quon::testing;
    if (argc < 3) {
        std::fprintf(stderr, "usage: older_kernel ROW PROGRAM [ARG...]\n");
        return 125;
    }
    const std::string row = argv[1];
    for (const OlderKernel kernel : kOlderKernels) {
        const std::string name = *name_of(kernel) == '\0' ? "Current" : name_of(kernel);
        if (name != row) continue;
        if (!become(kernel)) {
            std::perror("older_kernel: seccomp");
            return 125;
        }
        ::execvp(argv[2], argv + 2);
        std::perror("older_kernel: exec");
        return 126;
    }
    std::fprintf(stderr, "older_kernel: no row %s\n", argv[1]);
    return 125;
}
