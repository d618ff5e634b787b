/*
 * Builds test frames either through the real builders or by hand, where the header fields are
 * written as given and may contradict the payload behind them.
 */
#include "tests/frames/frame_bytes.h"

#include "core/base/bytes.h"
#include "core/wire/tea.h"

#include <algorithm>

const uint8_t* key_window(int key_index) {
    // Windows start one byte apart and overlap: index 1 begins at table byte 0, index 5 at byte 4.
    return FRAME_KEY_TABLE + key_index - 1;
}

TunnelFrameHeader header_of(const Bytes& frame) {
    TunnelFrameHeader h;
    frame_header_read(frame.data(), &h);
    return h;
}

Bytes data_frame(uint16_t id, const std::string& data, int scramble) {
    Bytes f(FRAME_MAX_SIZE);
    f.resize(size_t(frame_build_data(f.data(), id, reinterpret_cast<const uint8_t*>(data.data()), int(data.size()),
                                     scramble)));
    return f;
}

Bytes login_result(int32_t result) {
    Bytes f(SMALL_FRAME_SIZE);
    f.resize(size_t(frame_build_login_result(f.data(), result)));
    return f;
}

Bytes close_frame(uint16_t id) {
    Bytes f(SMALL_FRAME_SIZE);
    f.resize(size_t(frame_build_close(f.data(), id)));
    return f;
}

Bytes raw_frame(uint16_t type, uint16_t key_index, uint16_t payload_length, Bytes payload) {
    uint16_t wire = uint16_t(payload.size());
    // Any other index has no key window, so the payload stays as given and unpadded, while the
    // header still carries that index.
    if (key_index >= 1 && key_index <= 17) {
        // Rounds up to whole 8-byte blocks with zeros, so 13 bytes become 16; payload_length is
        // left as the caller gave it.
        payload.resize((payload.size() + 7) & ~size_t(7));
        wire = uint16_t(tea8_encrypt_buffer(payload.data(), int(payload.size()), key_window(key_index)));
    }
    Bytes f(8 + payload.size());
    put_u16(&f[0], type);
    put_u16(&f[2], key_index);
    put_u16(&f[4], payload_length);
    put_u16(&f[6], wire);
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    return f;
}

Bytes data_payload(uint16_t id, const std::string& data) {
    Bytes p(4 + data.size());
    put_u16(&p[0], id);
    put_u16(&p[2], uint16_t(data.size()));
    std::copy(data.begin(), data.end(), p.begin() + 4);
    return p;
}
