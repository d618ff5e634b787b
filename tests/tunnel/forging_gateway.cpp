// A test gateway: our gateway's own code, except that on every link logged
// in through the secure login, the first data frame it sends has one bit of
// its ciphertext flipped after sealing. What a tool must do with it: close
// the link and deliver none of its bytes. Same options as tessel-gateway.
#include "core/p2p.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "program/program.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/secure/secure.h"

#include <cstdio>
#include <set>

using namespace gateway;

namespace {

// Links whose sealer was replaced; the outbox holds keys of the link only.
std::set<int32_t> g_forging;
std::set<int32_t> g_forged;

struct Forger {
    int32_t link;
    SecureKeys* keys;
};

int seal_and_flip(void* state, const uint8_t* frame, int len, uint8_t* out) {
    auto* f = static_cast<Forger*>(state);
    int n = secure_seal(f->keys, frame, len, out);
    TunnelFrameHeader inner;
    frame_header_read(frame, &inner);
    if (n > FRAME_HEADER_SIZE + 4 && inner.type == TF_DATA && g_forged.insert(f->link).second) {
        out[FRAME_HEADER_SIZE + 4] ^= 0x01;    // inside the inner frame's data, encrypted
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    GatewayOptions options;
    std::string error;
    if (parse_gateway_options(argc, argv, &options, &error) != GW_OPTIONS_OK) {
        std::fprintf(stderr, "forging-gateway: %s\n", error.c_str());
        return 2;
    }
    log_setup("forging-gateway", LOG_LEVEL_DEBUG);
    static Gateway gw;
    if (!load_password_file(options.password_file, &gw.password, &error)) {
        std::fprintf(stderr, "forging-gateway: %s\n", error.c_str());
        return 2;
    }
    gw.allow = options.allow;
    gw.serial = options.serial;
    if (!secure_init() || !stop_signals_install()) return 1;
    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    outbox_init();
    if (p2p_init(options.server_host.c_str(), options.server_port, options.serial.c_str(), nullptr) != P2P_INIT_OK) {
        return 1;
    }
    static Forger forgers[64];
    int used = 0;
    ServerWatch watch;
    while (!stop_requested()) {
        watch_server(&watch, options.serial);
        gateway_take_links(&gw);
        gateway_pass(&gw);
        // Right after the pass that accepted the login: the result has gone,
        // and no data frame can have been sent on the link yet.
        for (auto& l : gw.links) {
            if (!l->secure || l->id <= 0 || used == 64 || !g_forging.insert(l->id).second) continue;
            forgers[used] = Forger{l->id, &l->keys};
            outbox_set_sealer(l->id, seal_and_flip, &forgers[used++]);
        }
    }
    gateway_close_all(&gw);
    outbox_free_all();
    p2p_exit();
    return 0;
}
