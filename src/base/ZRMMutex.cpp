/*
 * Forwards each static call to the matching pthread call on the `handle` field; Init must succeed
 * before Lock, Unlock or Destroy.
 */
#include "base/ZRMMutex.h"

#include <pthread.h>

int ZRMMutex::Init(ZRMMutex* mutex) { return pthread_mutex_init(&mutex->handle, nullptr); }

int ZRMMutex::Destroy(ZRMMutex* mutex) { return pthread_mutex_destroy(&mutex->handle); }

bool ZRMMutex::Lock(ZRMMutex* mutex) {
    pthread_mutex_lock(&mutex->handle);
    return true;
}

bool ZRMMutex::Unlock(ZRMMutex* mutex) {
    pthread_mutex_unlock(&mutex->handle);
    return true;
}
