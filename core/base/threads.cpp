// Threads and recursive locks.
#include "core/base/threads.h"

#include <new>
#include <system_error>

ThreadHandle thread_start(ThreadHandle* place, ThreadFunc fn, void* arg) {
    ThreadHandle handle = nullptr;
    try {
        handle = new std::thread(fn, arg);
    } catch (const std::system_error&) {
        handle = nullptr;
    } catch (const std::bad_alloc&) {
        handle = nullptr;
    }
    // The new thread may already be running before *place is written, so fn must not count on
    // finding its own handle there.
    if (place != nullptr) *place = handle;
    return handle;
}

// The handle is deleted, so callers must drop their copy and not join twice. A thread must not
// join itself.
int thread_join(ThreadHandle handle) {
    if (handle == nullptr) return 0;
    if (handle->joinable()) handle->join();
    delete handle;
    return 0;
}

int lock_init(Lock* lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the holder may enter again; each lock_enter needs its own lock_leave before
    // another thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return 0;
}

int lock_enter(Lock* lock) {
    pthread_mutex_lock(&lock->mutex);
    return 0;
}

int lock_leave(Lock* lock) {
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int lock_destroy(Lock* lock) {
    pthread_mutex_destroy(&lock->mutex);
    return 0;
}
