// tunnel_recv_thread: reads every linked session's stream and dispatches the
// gateway's frames.
#include "tunnel/frame_dispatch.h"

#include <chrono>
#include <thread>

void tunnel_recv_thread(void*) {
    using Clock = std::chrono::steady_clock;
    auto last_data = Clock::now() - std::chrono::seconds(1);
    while (atomic_get(&tunnel_running)) {
        bool got = false;
        lock_enter(&g_tunnel.session_lock);
        for (TunnelSession* s = g_tunnel.session_list; s != nullptr; s = s->next) {
            if (s->link <= 0) continue;
            int32_t size = 0;
            uint8_t* room = frame_receive_room(s, &size);
            int n = p2p_recv(s->link, room, size);
            if (n <= 0) continue;       // failures show in the link's state
            got = true;
            frame_receive(s, n);
        }
        lock_leave(&g_tunnel.session_lock);
        if (got) {
            last_data = Clock::now();
            continue;
        }
        // The stream gives no signal when data arrives, so the loop polls:
        // closely while traffic flows (an answer then waits a fraction of a
        // millisecond, and the stream's receive buffers drain before the
        // gateway runs out of credit), every 5 ms for a while after, and
        // slowly once the links have been quiet, so an idle tunnel costs
        // next to nothing.
        auto quiet = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - last_data).count();
        if (quiet < RECV_BUSY_SPAN_US) std::this_thread::sleep_for(std::chrono::microseconds(RECV_BUSY_WAIT_US));
        else timed_wait_us(quiet < RECV_IDLE_SPAN_US ? RECV_IDLE_WAIT_US : RECV_QUIET_WAIT_US);
    }
}
