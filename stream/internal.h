// Byte order and buffer-list helpers shared by the stream's own files.
// Private to stream/.
#pragma once

#include "stream/stream.h"

#include <cstddef>
#include <cstdint>

// Header and payload leave as one datagram from the header's first byte.
static_assert(offsetof(SegBuffer, payload) == offsetof(SegBuffer, header) + SEG_DATA_HEADER_SIZE);

// Offsets within a data segment's header.
enum {
    DATA_OFF_LEN = 4,
    DATA_OFF_SUM = 6,
    DATA_OFF_SEQ = 8,
    DATA_OFF_END = 12,
    DATA_OFF_RETRANS = 13,
    DATA_OFF_WINDOW = 14,
    DATA_OFF_CHANNEL = 15,
};

// List operations. The caller holds the lock that guards the list.
void seg_list_push_tail(SegList* list, SegBuffer* buf);
void seg_list_unlink(SegList* list, SegBuffer* buf);
// Inserts buf just before `before`, or at the tail when before is null.
void seg_list_insert_before(SegList* list, SegBuffer* before, SegBuffer* buf);
// Detaches the run from the head up to and including last; returns its head.
SegBuffer* seg_list_cut_head(SegList* list, SegBuffer* last);
// Appends a detached run (first .. last, linked through next) at the tail.
void seg_list_append_run(SegList* list, SegBuffer* first, SegBuffer* last);
// Puts every buffer of the pool on the list in pool order.
void seg_list_fill(SegList* list, SegBuffer* pool, int count);

// Allocates a stream half's pool of count zero-filled buffers in one block
// and puts them all on spare in pool order; null when out of memory.
SegBuffer* seg_pool_create(uint16_t count, SegList* spare);
