// Secret blocks live on anonymous pages of their own, so locking them and
// leaving them out of dumps touches nothing else, and unmapping them after
// the wipe leaves no copy behind in the heap.
#include "core/base/secret.h"

#include <cstdint>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size_t(size) : 4096;
}

size_t rounded_to_pages(size_t n) {
    size_t page = page_size();
    return (n + page - 1) / page * page;
}

}  // namespace

void* secret_alloc(size_t n) {
    if (n == 0) n = 1;
    size_t len = rounded_to_pages(n);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, len, MADV_DONTDUMP);
    mlock(p, len);
    return p;
}

void secret_free(void* p, size_t n) {
    if (p == nullptr) return;
    if (n == 0) n = 1;
    size_t len = rounded_to_pages(n);
    explicit_bzero(p, len);
    munlock(p, len);
    munmap(p, len);
}

bool secret_lock(const void* p, size_t n) {
    if (p == nullptr || n == 0) return false;
    uintptr_t page = page_size();
    uintptr_t first = reinterpret_cast<uintptr_t>(p) / page * page;
    uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
    return mlock(reinterpret_cast<const void*>(first), end - first) == 0;
}
