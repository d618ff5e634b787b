// tunnel_recv_thread: reads every linked session's stream and dispatches the
// gateway's frames, collected by each session's FrameReader.
#include "core/base/threads.h"
#include "tunnel/frame_dispatch.h"


void tunnel_recv_thread(void*) {
    while (atomic_get(&tunnel_running)) {
        // Taken before the pass, so that a frame arriving after its read
        // still ends the wait below.
        uint64_t seen = p2p_link_events();
        bool got = false;
        lock_enter(&g_tunnel.session_lock);
        for (TunnelSession* s = g_tunnel.session_list; s != nullptr; s = s->next) {
            if (s->link <= 0) continue;
            int32_t size = 0;
            uint8_t* room = frame_reader_room(&s->reader, &size);
            int n = p2p_recv(s->link, room, size);
            if (n <= 0) continue;       // failures show in the link's state
            got = true;
            uint8_t* frame = nullptr;
            int count = 0;
            if (frame_reader_take(&s->reader, n, &frame, &count) == FRAME_READ_WHOLE) frame_dispatch(s, frame, count);
        }
        lock_leave(&g_tunnel.session_lock);
        // An idle pass sleeps until a link receives something; the time limit
        // only bounds how late a new session's first frames are noticed.
        if (!got) p2p_wait_link_events(seen, RECV_QUIET_WAIT_MS);
    }
}
