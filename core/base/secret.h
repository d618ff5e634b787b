// Memory for secrets (the gateway's password): kept out of swap and out of
// core dumps where the system allows it. Neither is fatal where it does not
// (a locked-memory limit, no madvise): the secret is still wiped when freed.
//
// No shared state; any thread, no lock.
#pragma once

#include <cstddef>

// A zeroed block of n bytes on pages of its own, locked in memory and left out
// of core dumps where the system allows. nullptr when no memory is left.
void* secret_alloc(size_t n);

// Wipes a block from secret_alloc and gives its pages back. nullptr: nothing.
void secret_free(void* p, size_t n);

// Locks the pages holding [p, p + n) in memory, for a secret that lives as
// long as the process (they are never unlocked). False where the system
// refused; the secret stays usable.
bool secret_lock(const void* p, size_t n);
