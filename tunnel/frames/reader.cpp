// Collecting frames from the pieces a link's stream hands over, within the
// bounds of their messages.
#include "tunnel/frames/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Bytes of the next frame: its header's announcement, or 0 while the header
// is not all there.
int32_t frame_total(const FrameReader* r) {
    if (r->have - r->start < FRAME_HEADER_SIZE) return 0;
    TunnelFrameHeader h;
    frame_header_read(r->buf + r->start, &h);
    return FRAME_HEADER_SIZE + int32_t(h.wire_length);
}

int32_t room_size(const FrameReader* r) {
    if (r->fault != FRAME_FAULT_NONE) return 0;
    int32_t total = frame_total(r);
    // Only the rest of a frame whose size is known, so that a read of a
    // message that holds one frame never has to be moved; a new frame may
    // take all the buffer.
    int32_t end = total > 0 ? std::min<int32_t>(total, FRAME_MAX_SIZE) : FRAME_MAX_SIZE;
    return std::max<int32_t>(0, end - r->have);
}

int broken(FrameReader* r, int fault, int32_t claimed, int32_t held) {
    r->fault = fault;
    r->claimed = claimed;
    r->held = held;
    return FRAME_READ_BROKEN;
}

}  // namespace

uint8_t* frame_reader_room(FrameReader* r, int32_t* size) {
    // The frames handed out make way for the rest of their message.
    if (r->start > 0) {
        std::memmove(r->buf, r->buf + r->start, size_t(r->have - r->start));
        r->have -= r->start;
        r->start = 0;
    }
    *size = room_size(r);
    return r->buf + r->have;
}

void frame_reader_take(FrameReader* r, int n, int message_end) {
    if (r->fault != FRAME_FAULT_NONE || n < 0 || (n == 0 && !message_end)) return;
    // A read never takes more than the room it was given.
    r->have += std::min<int32_t>(n, room_size(r));
    r->message_open = message_end ? 0 : 1;
}

int frame_reader_next(FrameReader* r, uint8_t** frame, int* count) {
    *frame = nullptr;
    *count = 0;
    if (r->fault != FRAME_FAULT_NONE) return FRAME_READ_BROKEN;
    int32_t avail = r->have - r->start;
    int32_t total = frame_total(r);
    if (total > FRAME_MAX_SIZE) return broken(r, FRAME_FAULT_OVERSIZED, total, avail);
    if (total > 0 && avail >= total) {
        *frame = r->buf + r->start;
        *count = total;
        r->start += total;
        return FRAME_READ_WHOLE;
    }
    if (avail > 0 && !r->message_open) return broken(r, FRAME_FAULT_PAST_MESSAGE, total, avail);
    return FRAME_READ_MORE;
}

void frame_reader_fault_text(const FrameReader* r, char* out, int size) {
    if (size <= 0) return;
    switch (r->fault) {
    case FRAME_FAULT_OVERSIZED:
        std::snprintf(out, size_t(size), "a frame announces %d bytes, more than the %d a frame may have", r->claimed,
                      int(FRAME_MAX_SIZE));
        break;
    case FRAME_FAULT_PAST_MESSAGE:
        if (r->claimed > 0) {
            std::snprintf(out, size_t(size), "a frame announces %d bytes, but its message ends after %d", r->claimed,
                          r->held);
        } else {
            std::snprintf(out, size_t(size), "a message ends %d bytes into a frame header", r->held);
        }
        break;
    default: out[0] = 0; break;
    }
}

void frame_reader_reset(FrameReader* r) {
    r->start = r->have = r->message_open = 0;
    r->fault = FRAME_FAULT_NONE;
    r->claimed = r->held = 0;
}
