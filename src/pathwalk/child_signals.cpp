#include "pathwalk/child_signals.h"

#include <signal.h>

namespace quon::pathwalk {

void drop_parent_handlers_in_child() {
    struct sigaction dfl {};
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
    }
}

}  // namespace quon::pathwalk
