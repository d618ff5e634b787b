// Building, checking and unscrambling tunnel frames.
#include "tunnel/frames/frames.h"

#include "core/base/bytes.h"
#include "core/base/random.h"
#include "core/wire/tea.h"

#include <cstring>

// The same at both ends of every link: the tool's and every gateway's.
const uint8_t FRAME_KEY_TABLE[FRAME_KEY_TABLE_SIZE] = {
    0x38, 0x27, 0x17, 0x2D, 0xA2, 0x05, 0xE7, 0x16, 0x81, 0x7C, 0x26, 0xCF, 0x42, 0xE8, 0xE3, 0x86,
    0x17, 0x1D, 0x32, 0x2D, 0x11, 0xCB, 0xFA, 0x05, 0x90, 0xE5, 0xDE, 0xC7, 0xEF, 0x35, 0x85, 0xB3,
};

namespace {

// The key window of a scrambling key index (1..17).
const uint8_t* key_window(int key_index) {
    return FRAME_KEY_TABLE + (key_index - 1);
}

// A truncating copy into a zero-filled field of size bytes, zero-terminated.
void put_text(uint8_t* field, int size, const char* text) {
    if (text == nullptr) return;
    size_t n = strnlen(text, size_t(size - 1));
    std::memcpy(field, text, n);
}

}  // namespace

void frame_header_read(const uint8_t* frame, TunnelFrameHeader* header) {
    header->type = get_u16(frame);
    header->key_index = get_u16(frame + 2);
    header->payload_length = get_u16(frame + 4);
    header->wire_length = get_u16(frame + 6);
}

int frame_seal(uint8_t* frame, uint16_t type, int payload_length, int scramble) {
    // A fresh window per frame, so that consecutive frames use different keys.
    int key_index = scramble ? rand_range(FRAME_KEY_INDEX_LOW, FRAME_KEY_INDEX_HIGH) : 0;
    return frame_seal_with_key(frame, type, payload_length, key_index);
}

int frame_seal_with_key(uint8_t* frame, uint16_t type, int payload_length, int key_index) {
    uint8_t* payload = frame + FRAME_HEADER_SIZE;
    int wire = payload_length;
    if (key_index >= FRAME_KEY_INDEX_LOW && key_index < FRAME_KEY_INDEX_HIGH) {
        int padded = (payload_length + 7) & ~7;
        std::memset(payload + payload_length, 0, size_t(padded - payload_length));
        wire = tea8_encrypt_buffer(payload, payload_length, key_window(key_index));
    } else {
        key_index = 0;
    }
    put_u16(frame, type);
    put_u16(frame + 2, uint16_t(key_index));
    put_u16(frame + 4, uint16_t(payload_length));
    put_u16(frame + 6, uint16_t(wire));
    return FRAME_HEADER_SIZE + wire;
}

int frame_build_login(uint8_t* out, const char* password, uint32_t scramble_data) {
    uint8_t* p = out + FRAME_HEADER_SIZE;
    std::memset(p, 0, LOGIN_PAYLOAD);
    put_text(p, FRAME_PASSWORD_FIELD, password);
    put_u32(p + FRAME_PASSWORD_FIELD, scramble_data);
    return frame_seal(out, TF_LOGIN, LOGIN_PAYLOAD, 1);
}

int frame_build_login_result(uint8_t* out, int32_t result) {
    put_u32(out + FRAME_HEADER_SIZE, uint32_t(result));
    return frame_seal(out, TF_LOGIN_RESULT, LOGIN_RESULT_PAYLOAD, 1);
}

int frame_build_open(uint8_t* out, uint16_t id, const char* host, uint16_t port) {
    uint8_t* p = out + FRAME_HEADER_SIZE;
    std::memset(p, 0, OPEN_PAYLOAD);
    put_u16(p, id);
    put_u16(p + 2, port);
    put_text(p + 4, FRAME_HOST_FIELD, host);
    return frame_seal(out, TF_OPEN, OPEN_PAYLOAD, 1);
}

int frame_build_close(uint8_t* out, uint16_t id) {
    uint8_t* p = out + FRAME_HEADER_SIZE;
    std::memset(p, 0, CLOSE_PAYLOAD);
    put_u16(p, id);
    return frame_seal(out, TF_CLOSE, CLOSE_PAYLOAD, 1);
}

int frame_build_data(uint8_t* out, uint16_t id, const uint8_t* data, int n, int scramble) {
    if (n < 0) n = 0;
    if (n > FRAME_MAX_DATA) n = FRAME_MAX_DATA;
    uint8_t* p = out + FRAME_HEADER_SIZE;
    put_u16(p, id);
    put_u16(p + 2, uint16_t(n));
    if (n > 0 && p + FRAME_DATA_PREFIX != data) std::memmove(p + FRAME_DATA_PREFIX, data, size_t(n));
    return frame_seal(out, TF_DATA, FRAME_DATA_PREFIX + n, scramble);
}

int frame_build_credit(uint8_t* out, uint16_t id, uint32_t bytes) {
    uint8_t* p = out + FRAME_HEADER_SIZE;
    put_u16(p, id);
    put_u16(p + 2, 0);
    put_u32(p + 4, bytes);
    // Only ever sent sealed: no scrambling of its own.
    return frame_seal(out, TF_CREDIT, CREDIT_PAYLOAD, 0);
}

int frame_measure(const uint8_t* bytes, int count, int* total) {
    *total = 0;
    if (count < FRAME_HEADER_SIZE) return FRAME_MALFORMED;
    TunnelFrameHeader h;
    frame_header_read(bytes, &h);
    *total = FRAME_HEADER_SIZE + h.wire_length;
    if (*total > FRAME_MAX_SIZE) return FRAME_OVERSIZED;
    if (count == *total) return FRAME_WHOLE;
    // Only data frames are long enough to reach the reader in pieces; any
    // other frame that is short or long is malformed.
    if (count < *total && h.type == TF_DATA) return FRAME_INCOMPLETE;
    return FRAME_MALFORMED;
}

int frame_open(uint8_t* frame, int count, TunnelFrameHeader* header) {
    if (count < FRAME_HEADER_SIZE) return FRAME_BAD_LENGTH;
    frame_header_read(frame, header);
    const TunnelFrameHeader& h = *header;
    if (count != FRAME_HEADER_SIZE + h.wire_length || h.payload_length > h.wire_length) return FRAME_BAD_LENGTH;
    uint8_t* payload = frame + FRAME_HEADER_SIZE;
    if (h.key_index >= FRAME_KEY_INDEX_LOW && h.key_index < FRAME_KEY_INDEX_CLEAR) {
        // Index 18 would take its window one byte past the table; a scrambled
        // payload comes in whole blocks, and unscrambling a partial one would
        // write past the frame.
        if (h.key_index >= FRAME_KEY_INDEX_HIGH || h.wire_length % 8 != 0) return FRAME_BAD_KEY;
        tea8_decrypt_buffer(payload, h.wire_length, key_window(h.key_index));
    }
    int need = 0;
    switch (h.type) {
    case TF_LOGIN: need = LOGIN_PAYLOAD; break;
    case TF_LOGIN_RESULT: need = LOGIN_RESULT_PAYLOAD; break;
    case TF_OPEN: need = OPEN_PAYLOAD; break;
    case TF_CLOSE: need = 2; break;
    case TF_NOTICE: need = 4; break;
    case TF_CREDIT: need = CREDIT_PAYLOAD; break;
    case TF_DATA:
        if (h.payload_length < FRAME_DATA_PREFIX) return FRAME_SHORT;
        need = FRAME_DATA_PREFIX + get_u16(payload + 2);
        break;
    default: break;
    }
    return h.payload_length < need ? FRAME_SHORT : FRAME_OK;
}
