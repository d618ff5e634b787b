// Whether the rendezvous server answers: the record the session keeps of its
// rounds and the servers' answers, and what p2p_server_reach makes of it.
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/session/session.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_reach_mutex;
ServerReachRecord g_reach;

}  // namespace

void server_reach_at(const ServerReachRecord& record, int64_t now, ServerReach* out) {
    std::memset(out, 0, sizeof *out);
    if (record.unanswered_since != 0 && now > record.unanswered_since) {
        out->silent_s = int32_t(now - record.unanswered_since);
    }
    if (record.failure != 0) {
        out->state = record.failure;
        text_copy(out->cause, sizeof out->cause, record.cause);
        return;
    }
    int32_t limit = record.ever_answered ? SERVER_SILENT_AGAIN_S : SERVER_SILENT_FIRST_S;
    if (record.unanswered_since != 0 && out->silent_s >= limit) {
        out->state = SERVER_REACH_SILENT;
        std::snprintf(out->cause, sizeof out->cause, "no answer for %d s", out->silent_s);
        return;
    }
    out->state = record.ever_answered ? SERVER_REACH_ANSWERS : SERVER_REACH_WAITING;
}

void server_reach_clear() {
    std::lock_guard<std::mutex> guard(g_reach_mutex);
    g_reach = ServerReachRecord();
}

void server_reach_round_sent(int64_t now) {
    std::lock_guard<std::mutex> guard(g_reach_mutex);
    if (g_reach.unanswered_since == 0) g_reach.unanswered_since = now;
}

void server_reach_resolved(int64_t now) {
    std::lock_guard<std::mutex> guard(g_reach_mutex);
    if (g_reach.failure != SERVER_REACH_NO_NAME) return;
    // The server has had no chance to answer while its name did not resolve.
    g_reach.failure = 0;
    g_reach.cause[0] = '\0';
    g_reach.unanswered_since = now;
}

void server_reach_no_name(const char* why) {
    std::lock_guard<std::mutex> guard(g_reach_mutex);
    g_reach.failure = SERVER_REACH_NO_NAME;
    text_copy(g_reach.cause, sizeof g_reach.cause, why);
}

void server_reach_answered() {
    std::lock_guard<std::mutex> guard(g_reach_mutex);
    g_reach.unanswered_since = 0;
    g_reach.ever_answered = true;
    g_reach.failure = 0;
    g_reach.cause[0] = '\0';
}

void server_reach_refused(const char* why) {
    std::lock_guard<std::mutex> guard(g_reach_mutex);
    // An error for a round that an answer has already settled (say, one of
    // several servers probed is down) says nothing about the session.
    if (g_reach.unanswered_since == 0) return;
    g_reach.failure = SERVER_REACH_REFUSED;
    text_copy(g_reach.cause, sizeof g_reach.cause, why);
}

void p2p_server_reach(ServerReach* out) {
    ServerReachRecord record;
    {
        std::lock_guard<std::mutex> guard(g_reach_mutex);
        record = g_reach;
    }
    server_reach_at(record, now_seconds(), out);
}
