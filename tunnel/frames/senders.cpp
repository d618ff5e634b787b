// The senders: each frame built in a buffer of its own and handed to the
// link's outbox.
#include "tunnel/frames/frames.h"
#include "tunnel/frames/outbox.h"

#include <cstring>

// The outbox copies whatever the stream does not take at once, so a frame built on the stack may
// vanish as soon as its sender returns, even when the result says it is queued. A negative builder
// size is not expected here; the outbox's result goes back to the caller unchanged.
int send_login_frame(int32_t link, const char* password, uint32_t scramble_data) {
    uint8_t frame[SMALL_FRAME_SIZE];
    int len = frame_build_login(frame, password, scramble_data);
    int r = outbox_send(link, frame, len);
    // The frame holds the password, so the result is kept in r and the buffer wiped before
    // returning.
    explicit_bzero(frame, sizeof frame);
    return r;
}

int send_login_result_frame(int32_t link, int32_t result) {
    uint8_t frame[SMALL_FRAME_SIZE];
    return outbox_send(link, frame, frame_build_login_result(frame, result));
}

int send_open_frame(int32_t link, uint16_t id, const char* host, uint16_t port) {
    uint8_t frame[SMALL_FRAME_SIZE];
    return outbox_send(link, frame, frame_build_open(frame, id, host, port));
}

int send_close_frame(int32_t link, uint16_t id) {
    uint8_t frame[SMALL_FRAME_SIZE];
    return outbox_send(link, frame, frame_build_close(frame, id));
}

// n may be at most FRAME_MAX_DATA: 8 + 4 + 20468 bytes fill the buffer exactly.
int send_data_frame_on(int32_t link, uint16_t id, int scramble, const uint8_t* data, int n) {
    uint8_t frame[FRAME_MAX_SIZE];
    return outbox_send(link, frame, frame_build_data(frame, id, data, n, scramble));
}
