// The runner's stop request, made from its SIGTERM and SIGHUP handler: every
// pause of the library side wakes, transfers abort and waits give up.
#include "platform/wait_clock.h"
#include "quon/library_side.h"

extern "C" void request_library_stop(void) { quon::platform::request_stop(); }
