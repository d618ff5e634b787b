// Threads, recursive locks, and whole-value access to fields that several
// threads share. Any thread; the lock calls say which lock they take.
#pragma once

#include <atomic>
#include <pthread.h>
#include <thread>

// ---- threads ---------------------------------------------------------------

using ThreadHandle = std::thread*;
using ThreadFunc = void (*)(void* arg);

// Starts fn(arg) on a new thread, stores the handle in *place (null when the
// thread could not be started) and returns it.
ThreadHandle thread_start(ThreadHandle* place, ThreadFunc fn, void* arg);

// Waits for the thread to end and releases the handle; a null handle is
// skipped. Our threads end promptly once their running flag is cleared and
// waits are interrupted, so this joins fully rather than abandoning a thread
// that may still touch shared lists. Returns 0.
int thread_join(ThreadHandle handle);

// ---- locks -----------------------------------------------------------------

// A recursive mutual-exclusion lock. It may live in a record filled with zero
// bytes; lock_init must run before first use and lock_destroy after last use.
struct Lock {
    pthread_mutex_t mutex;
};

int lock_init(Lock* lock);
int lock_enter(Lock* lock);
int lock_leave(Lock* lock);
int lock_destroy(Lock* lock);

// ---- atomic access to plain fields -----------------------------------------

// Fields of plain records that several threads read and write as a whole go
// through these, so the records stay plain data that can be zero-filled.
template <typename T>
inline T atomic_get(const T* field) {
    return std::atomic_ref<T>(*const_cast<T*>(field)).load(std::memory_order_acquire);
}
template <typename T>
inline void atomic_set(T* field, T value) {
    std::atomic_ref<T>(*field).store(value, std::memory_order_release);
}
template <typename T>
inline T atomic_add(T* field, T delta) {
    return std::atomic_ref<T>(*field).fetch_add(delta, std::memory_order_acq_rel) + delta;
}
