// The fast mode's bigger pools: a second block of buffers appended to a
// stream half's spare list, once.
#include "core/base/threads.h"
#include "stream/internal.h"

#include <cstdlib>

namespace {

// Links the block's buffers into a run and appends it to spare_list. Caller
// holds spare_lock.
void append_block(SegList* spare, SegBuffer* block, uint16_t count) {
    // The block is linked on a list of its own first, because seg_list_fill resets the list it is
    // given: filling spare directly would drop the buffers already on it.
    SegList run{};
    seg_list_fill(&run, block, count);
    seg_list_append_run(spare, run.head, run.tail);
}

// A stream grows once, so a second block is refused. The total must fit the 16-bit counts: 65000
// buffers can take 535 more, but not 536.
bool can_take(SegBuffer* extra, int32_t buffer_count, SegBuffer* block, uint16_t count) {
    return extra == nullptr && block != nullptr && count > 0 && buffer_count + int32_t(count) <= UINT16_MAX;
}

}  // namespace

SegBuffer* seg_block_alloc(uint16_t count) {
    if (count == 0) return nullptr;
    return static_cast<SegBuffer*>(std::calloc(count, sizeof(SegBuffer)));
}

void seg_block_free(SegBuffer* block) { std::free(block); }

// A return of 0 leaves the stream unchanged and the block with the caller.
int send_stream_extend(SendStream* stream, SegBuffer* block, uint16_t count) {
    if (stream == nullptr || stream->pool == nullptr) return 0;
    if (!can_take(stream->extra_pool, stream->buffer_count, block, count)) return 0;
    stream->extra_pool = block;
    lock_enter(&stream->spare_lock);
    append_block(&stream->spare_list, block, count);
    // Both counts rise under the lock that covers the append, so whoever holds spare_lock sees the
    // list and free_count agree.
    atomic_set(&stream->buffer_count, uint16_t(stream->buffer_count + count));
    atomic_set(&stream->free_count, uint16_t(stream->free_count + count));
    lock_leave(&stream->spare_lock);
    cc_start_fast(stream);
    return 1;
}

// After a return of 1 the stream owns the block and recv_stream_destroy releases it with free, so
// it has to come from seg_block_alloc.
int recv_stream_extend(RecvStream* stream, SegBuffer* block, uint16_t count) {
    if (stream == nullptr || stream->pool == nullptr) return 0;
    if (!can_take(stream->extra_pool, atomic_get(&stream->buffer_count), block, count)) return 0;
    stream->extra_pool = block;
    lock_enter(&stream->spare_lock);
    append_block(&stream->spare_list, block, count);
    atomic_set(&stream->buffer_count, stream->buffer_count + int32_t(count));
    atomic_set(&stream->free_count, uint16_t(stream->free_count + count));
    lock_leave(&stream->spare_lock);
    return 1;
}
