// tunnel_recv_thread: reads every linked session's stream and dispatches the
// gateway's frames, collected by each session's FrameReader.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "tunnel/frame_dispatch.h"

namespace {

// A held frame waits for its browser to take bytes, which no link event
// tells: its session is looked at again this soon.
constexpr uint32_t kHeldWaitUs = 1000;

}  // namespace

void tunnel_recv_thread(void*) {
    while (atomic_get(&tunnel_running)) {
        // Taken before the pass, so that a frame arriving after its read
        // still ends the wait below.
        uint64_t seen = p2p_link_events();
        bool got = false;
        bool holding = false;
        lock_enter(&g_tunnel.session_lock);
        for (TunnelSession* s = g_tunnel.session_list; s != nullptr; s = s->next) {
            if (s->link <= 0) continue;
            // Only this link waits for the room of one connection; the
            // others are read, and the buffered bytes drain meanwhile.
            if (frames_retry_held(s)) {
                holding = true;
                continue;
            }
            int32_t size = 0;
            uint8_t* room = frame_reader_room(&s->reader, &size);
            int32_t message_end = 0;
            int n = p2p_recv_message(s->link, room, size, &message_end);
            // Failures show in the link's state.
            if (n < 0 || (n == 0 && !message_end)) continue;
            got = true;
            frames_received(s, n, message_end);
        }
        lock_leave(&g_tunnel.session_lock);
        if (got) continue;
        // An idle pass sleeps until a link receives something; the time limit
        // only bounds how late a new session's first frames are noticed.
        if (holding) timed_wait_us(kHeldWaitUs);
        else p2p_wait_link_events(seen, RECV_QUIET_WAIT_MS);
    }
}
