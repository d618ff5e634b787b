// The doubly linked buffer lists of both stream halves.
#include "core/base/bytes.h"
#include "stream/internal.h"

#include <cstdlib>

uint32_t seg_buffer_seq(const SegBuffer* buf) {
    return get_u32(buf->header + DATA_OFF_SEQ);
}

void seg_list_push_tail(SegList* list, SegBuffer* buf) {
    buf->next = nullptr;
    buf->prev = list->tail;
    if (list->tail != nullptr) list->tail->next = buf;
    else list->head = buf;
    list->tail = buf;
}

// buf must be on this very list. A null prev is taken to mean it is the head and a null next that
// it is the tail, so passing a detached buffer would empty the list.
void seg_list_unlink(SegList* list, SegBuffer* buf) {
    if (buf->prev != nullptr) buf->prev->next = buf->next;
    else list->head = buf->next;
    if (buf->next != nullptr) buf->next->prev = buf->prev;
    else list->tail = buf->prev;
    buf->prev = nullptr;
    buf->next = nullptr;
}

// recv_stream_store passes the first buffer with a higher number, which keeps recv_list ascending:
// 7 goes before 8 in 5, 8.
void seg_list_insert_before(SegList* list, SegBuffer* before, SegBuffer* buf) {
    if (before == nullptr) {
        seg_list_push_tail(list, buf);
        return;
    }
    buf->next = before;
    buf->prev = before->prev;
    if (before->prev != nullptr) before->prev->next = buf;
    else list->head = buf;
    before->prev = buf;
}

// last must be on the list. Cutting A, B, C at B returns A, B, still linked and ending in null,
// and leaves C as the new head.
SegBuffer* seg_list_cut_head(SegList* list, SegBuffer* last) {
    SegBuffer* first = list->head;
    list->head = last->next;
    if (last->next != nullptr) last->next->prev = nullptr;
    else list->tail = nullptr;
    last->next = nullptr;
    return first;
}

void seg_list_append_run(SegList* list, SegBuffer* first, SegBuffer* last) {
    if (first == nullptr) return;
    // Only the run's two ends are touched, so the cost is the same for any length; its inner links
    // must already be right.
    first->prev = list->tail;
    if (list->tail != nullptr) list->tail->next = first;
    else list->head = first;
    list->tail = last;
    last->next = nullptr;
}

void seg_list_fill(SegList* list, SegBuffer* pool, int count) {
    list->head = nullptr;
    list->tail = nullptr;
    for (int i = 0; i < count; ++i) seg_list_push_tail(list, &pool[i]);
}

// On failure spare is left as it was. On success a single free of the returned pointer releases
// every buffer.
SegBuffer* seg_pool_create(uint16_t count, SegList* spare) {
    auto* pool = static_cast<SegBuffer*>(std::calloc(count, sizeof(SegBuffer)));
    if (pool != nullptr) seg_list_fill(spare, pool, count);
    return pool;
}
