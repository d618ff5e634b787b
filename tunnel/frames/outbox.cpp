// Frames waiting for room in their link's stream, in the order they were sent.
#include "tunnel/frames/outbox.h"

#include "core/base/threads.h"
#include "core/p2p.h"
#include "tunnel/frames/frames.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct OutFrame {
    int32_t link;
    int32_t len;
    int32_t done;                   // bytes the stream has taken already
    OutFrame* next;
    uint8_t bytes[];
};

// The lock is a plain mutex, not a Lock: the outbox is used before any
// tunnel_init (by the gateway) and never re-entered.
std::mutex g_outbox_mutex;
OutFrame* g_head = nullptr;
OutFrame* g_tail = nullptr;
int32_t g_waiting = 0;              // frames in the list; read without the lock as a hint

struct LinkSealer {
    int32_t link;
    OutboxSealer seal;
    void* state;
};
// The links whose frames are sealed; few, so a short array searched in full.
std::vector<LinkSealer> g_sealers;

LinkSealer* sealer_of(int32_t link) {
    for (LinkSealer& s : g_sealers) {
        if (s.link == link) return &s;
    }
    return nullptr;
}

void forget_sealer(int32_t link) {
    std::erase_if(g_sealers, [link](const LinkSealer& s) { return s.link == link; });
}

void unlink_frame(OutFrame* prev, OutFrame* f) {
    if (prev == nullptr) g_head = f->next;
    else prev->next = f->next;
    if (g_tail == f) g_tail = prev;
    explicit_bzero(f->bytes, size_t(f->len));
    std::free(f);
    atomic_set(&g_waiting, g_waiting - 1);
}

void drop_link(int32_t link) {
    OutFrame* prev = nullptr;
    for (OutFrame* f = g_head; f != nullptr;) {
        OutFrame* next = f->next;
        if (f->link == link) unlink_frame(prev, f);
        else prev = f;
        f = next;
    }
}

// Sends the link's waiting frames in order while the stream takes them.
// Caller holds the mutex. Frames still waiting, or a LINK_ERR_* code.
int flush_link(int32_t link) {
    int left = 0;
    OutFrame* prev = nullptr;
    for (OutFrame* f = g_head; f != nullptr;) {
        OutFrame* next = f->next;
        if (f->link != link) {
            prev = f;
            f = next;
            continue;
        }
        if (left == 0) {
            int r = p2p_send(link, f->bytes + f->done, f->len - f->done);
            if (r < 0) {
                drop_link(link);
                return r;
            }
            f->done += r;
            if (f->done == f->len) {
                unlink_frame(prev, f);
                f = next;
                continue;
            }
        }
        ++left;
        prev = f;
        f = next;
    }
    return left;
}

int append(int32_t link, const uint8_t* bytes, int len, int done) {
    auto* f = static_cast<OutFrame*>(std::malloc(sizeof(OutFrame) + size_t(len)));
    if (f == nullptr) return LINK_ERR_STREAM;
    f->link = link;
    f->len = len;
    f->done = done;
    f->next = nullptr;
    std::memcpy(f->bytes, bytes, size_t(len));
    if (g_tail == nullptr) g_head = f;
    else g_tail->next = f;
    g_tail = f;
    atomic_set(&g_waiting, g_waiting + 1);
    return OUTBOX_QUEUED;
}

// Sends the frame behind the link's waiting frames. Caller holds the mutex.
int send_in_order(int32_t link, const uint8_t* frame, int len) {
    int waiting = flush_link(link);
    if (waiting < 0) return waiting;
    if (waiting > 0) return append(link, frame, len, 0);
    int r = p2p_send(link, frame, len);
    if (r < 0) return r;
    if (r == len) return OUTBOX_SENT;
    // The stream took the front part (or nothing): the rest must follow as
    // the same message before any other frame for this link.
    return append(link, frame, len, r);
}

}  // namespace

void outbox_init() {
    outbox_free_all();
}

void outbox_free_all() {
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    while (g_head != nullptr) unlink_frame(nullptr, g_head);
    g_sealers.clear();
}

int outbox_send(int32_t link, const uint8_t* frame, int len) {
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    // Sealed here and nowhere else, so that the frames' numbers follow their
    // order on the stream.
    uint8_t sealed[FRAME_MAX_SIZE];
    if (LinkSealer* s = sealer_of(link)) {
        len = s->seal(s->state, frame, len, sealed);
        if (len < 0) return LINK_ERR_STREAM;
        frame = sealed;
    }
    int r = send_in_order(link, frame, len);
    if (frame == sealed) explicit_bzero(sealed, size_t(len));
    return r;
}

int outbox_flush(int32_t link) {
    if (atomic_get(&g_waiting) == 0) return 0;
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    return flush_link(link);
}

int outbox_flush_all() {
    if (atomic_get(&g_waiting) == 0) return 0;
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    int left = 0;
    // Each pass over the list flushes the link of the first frame not yet
    // tried; links are few.
    int32_t tried[64];
    int ntried = 0;
    for (OutFrame* f = g_head; f != nullptr;) {
        int32_t link = f->link;
        bool seen = false;
        for (int i = 0; i < ntried && !seen; ++i) seen = tried[i] == link;
        if (seen) {
            f = f->next;
            continue;
        }
        if (ntried < 64) tried[ntried++] = link;
        int r = flush_link(link);
        if (r > 0) left += r;
        f = g_head;     // the list may have changed; tried links are skipped
        if (ntried == 64) break;
    }
    return left;
}

int outbox_pending(int32_t link) {
    if (atomic_get(&g_waiting) == 0) return 0;
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    int n = 0;
    for (OutFrame* f = g_head; f != nullptr; f = f->next) n += f->link == link;
    return n;
}

void outbox_drop(int32_t link) {
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    drop_link(link);
    forget_sealer(link);
}

void outbox_set_sealer(int32_t link, OutboxSealer seal, void* state) {
    std::lock_guard<std::mutex> guard(g_outbox_mutex);
    forget_sealer(link);
    if (seal != nullptr) g_sealers.push_back(LinkSealer{link, seal, state});
}
