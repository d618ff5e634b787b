// Collecting frames from the pieces a link's stream hands over, within the
// bounds of their messages.
#include "tunnel/frames/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kCapacity = int32_t(sizeof(FrameReader::buf));

// Bytes of the frame being collected: its header's announcement, or 0 while
// the header is not all there.
int32_t frame_total(const FrameReader* r) {
    if (r->have < FRAME_HEADER_SIZE) return 0;
    TunnelFrameHeader h;
    frame_header_read(r->buf, &h);
    return FRAME_HEADER_SIZE + int32_t(h.wire_length);
}

// A frame handed out leaves the buffer to the next message.
void begin_next(FrameReader* r) {
    if (!r->handed) return;
    r->handed = 0;
    r->have = 0;
}

int32_t room_size(const FrameReader* r) {
    if (r->fault != FRAME_FAULT_NONE) return 0;
    if (r->skipping) return FRAME_MAX_SIZE;
    int32_t total = frame_total(r);
    if (total > FRAME_MAX_SIZE) return 0;     // frame_reader_next breaks on it
    // Never more than one byte past the frame: that byte is enough to show
    // the message is longer, and a message of one frame is never moved.
    int32_t end = total > 0 ? total + 1 : kCapacity;
    return std::max<int32_t>(0, end - r->have);
}

int broken(FrameReader* r, int fault, int32_t claimed, int32_t held) {
    r->fault = fault;
    r->claimed = claimed;
    r->held = held;
    return FRAME_READ_BROKEN;
}

// A message longer than its frame: the frame is not taken, the rest of the
// message is read and dropped, and the link stays.
int drop_message(FrameReader* r) {
    r->have = 0;
    r->skipping = r->message_open;
    return FRAME_READ_MORE;
}

}  // namespace

uint8_t* frame_reader_room(FrameReader* r, int32_t* size) {
    begin_next(r);
    *size = room_size(r);
    // While skipping, what is read lands at the front and is forgotten.
    return r->skipping ? r->buf : r->buf + r->have;
}

void frame_reader_take(FrameReader* r, int n, int message_end) {
    if (r->fault != FRAME_FAULT_NONE || n < 0 || (n == 0 && !message_end)) return;
    begin_next(r);
    r->message_open = message_end ? 0 : 1;
    if (r->skipping) {
        if (message_end) r->skipping = 0;
        return;
    }
    // A read never takes more than the room it was given.
    r->have += std::min<int32_t>(n, room_size(r));
}

int frame_reader_next(FrameReader* r, uint8_t** frame, int* count) {
    *frame = nullptr;
    *count = 0;
    if (r->fault != FRAME_FAULT_NONE) return FRAME_READ_BROKEN;
    if (r->handed || r->skipping) return FRAME_READ_MORE;
    int32_t total = frame_total(r);
    if (total > FRAME_MAX_SIZE) return broken(r, FRAME_FAULT_OVERSIZED, total, r->have);
    if (total > 0 && r->have > total) return drop_message(r);
    if (r->message_open || r->have == 0) return FRAME_READ_MORE;
    // The message has ended here.
    if (r->have < total || total == 0) return broken(r, FRAME_FAULT_PAST_MESSAGE, total, r->have);
    *frame = r->buf;
    *count = total;
    r->handed = 1;
    return FRAME_READ_WHOLE;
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
    r->have = r->message_open = r->handed = r->skipping = 0;
    r->fault = FRAME_FAULT_NONE;
    r->claimed = r->held = 0;
}
