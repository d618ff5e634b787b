// Reassembling frames from the pieces a link's stream hands over.
#include "tunnel/frames/frames.h"

#include <algorithm>

uint8_t* frame_reader_room(FrameReader* r, int32_t* size) {
    if (r->skip > 0) {
        *size = std::min<int32_t>(r->skip, FRAME_MAX_SIZE);
        return r->buf;
    }
    if (r->missing > 0) {
        *size = r->missing;
        return r->buf + r->have;
    }
    *size = FRAME_MAX_SIZE;
    return r->buf;
}

int frame_reader_take(FrameReader* r, int n, uint8_t** frame, int* count) {
    *frame = nullptr;
    *count = 0;
    if (n <= 0) return FRAME_READ_MORE;
    if (r->skip > 0) {
        r->skip -= std::min(n, r->skip);
        return FRAME_READ_MORE;
    }
    int got = n;
    if (r->missing > 0) {
        // A read never takes more than the room it was given.
        n = std::min(n, r->missing);
        r->have += n;
        r->missing -= n;
        if (r->missing > 0) return FRAME_READ_MORE;
        got = r->have;
    }
    r->have = r->missing = 0;
    int total = 0;
    switch (frame_measure(r->buf, got, &total)) {
    case FRAME_WHOLE:
        *frame = r->buf;
        *count = got;
        return FRAME_READ_WHOLE;
    case FRAME_INCOMPLETE:
        r->have = got;
        r->missing = total - got;
        return FRAME_READ_MORE;
    case FRAME_OVERSIZED:
        r->skip = total > got ? total - got : 0;
        return FRAME_READ_DROPPED;
    default:
        return FRAME_READ_DROPPED;
    }
}

void frame_reader_reset(FrameReader* r) {
    r->have = r->missing = r->skip = 0;
}
