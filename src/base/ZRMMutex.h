// Thin wrapper over a POSIX mutex with default attributes (not recursive).
#pragma once

#include <pthread.h>

class ZRMMutex {
  public:
    // Each returns the system call's result (0 on success).
    static int Init(ZRMMutex* mutex);
    static int Destroy(ZRMMutex* mutex);
    // Both return true whatever the system call reports.
    static bool Lock(ZRMMutex* mutex);
    static bool Unlock(ZRMMutex* mutex);

    pthread_mutex_t handle;
};

// A process-wide mutex created on first use and never freed, one per Tag type.
// Concurrent first callers wait for the one creation; a failed allocation is
// retried by the next call.
template <class Tag>
ZRMMutex* ZRMGetProcessMutex() {
    static ZRMMutex* const mutex = [] {
        ZRMMutex* created = new ZRMMutex;
        ZRMMutex::Init(created);
        return created;
    }();
    return mutex;
}
