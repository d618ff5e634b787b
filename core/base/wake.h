// Wake-up descriptors: a thread that sleeps in poll() on its sockets watches
// one of these too, so another thread can end its sleep at once instead of
// the sleeper waking every few milliseconds to look. Any thread.
#pragma once

// A new non-blocking, close-on-exec wake-up descriptor, or -1.
int wake_open();

// Makes the descriptor readable (it stays so until drained). Any lock held.
void wake_signal(int fd);

// Empties it; the one thread that polls it calls this after waking.
void wake_drain(int fd);

// Closes it when it is open and leaves *fd at -1.
void wake_close(int* fd);
