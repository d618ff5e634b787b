// Per-connection credit: what a sender may still send, what a receiver owes.
#include "tunnel/frames/credit.h"

#include "core/base/bytes.h"
#include "tunnel/frames/frames.h"
#include "tunnel/frames/outbox.h"

#include <algorithm>

void credit_start(ConnCredit* c) {
    c->on = 1;
    c->send = CREDIT_START;
    c->owed = 0;
    c->window = CREDIT_START;
}

// Gives back to the budget what the window grew past CREDIT_START; the reset makes a second call
// change nothing.
void credit_end(ConnCredit* c, CreditBudget* budget) {
    if (!c->on || c->window <= CREDIT_START) return;
    budget->grown -= std::min(budget->grown, c->window - CREDIT_START);
    c->window = CREDIT_START;
}

int credit_allowed(const ConnCredit* c, int want) {
    if (!c->on || want <= 0) return want;
    return int(std::min<uint32_t>(uint32_t(want), c->send));
}

void credit_spend(ConnCredit* c, int n) {
    if (!c->on || n <= 0) return;
    // Stops at 0: send is unsigned, and wrapping would turn an overspend into huge credit.
    c->send -= std::min<uint32_t>(uint32_t(n), c->send);
}

void credit_take_grant(ConnCredit* c, uint32_t n) {
    if (!c->on) return;
    // Summed in 64 bits, so a large grant meets the cap instead of wrapping.
    c->send = uint32_t(std::min<uint64_t>(uint64_t(c->send) + n, CREDIT_WINDOW));
}

namespace {

uint32_t budget_room(const CreditBudget* budget) {
    return CREDIT_LINK_BUDGET - std::min<uint32_t>(budget->grown, CREDIT_LINK_BUDGET);
}

}  // namespace

// Repeats the tests of credit_drained without changing anything, so the caller measures the
// socket's unsent bytes only when they can decide a widening.
bool credit_may_widen(const ConnCredit* c, int n, const CreditBudget* budget) {
    return c->on && n > 0 && c->owed + uint32_t(n) >= c->window / 4 && c->window < CREDIT_WINDOW &&
           budget_room(budget) > 0;
}

uint32_t credit_drained(ConnCredit* c, int n, uint32_t waiting, CreditBudget* budget) {
    if (!c->on || n <= 0) return 0;
    c->owed += uint32_t(n);
    // Small drains add up to a quarter of the window: at a window of 1000, 200 bytes grant nothing
    // and 100 more grant 300.
    if (c->owed < c->window / 4) return 0;
    uint32_t grant = c->owed;
    c->owed = 0;
    // The other end keeps up (a little waiting is a socket between two
    // reads, not a reader behind): the window, not its reading, limits the
    // connection.
    if (waiting < c->window / 4 && c->window < CREDIT_WINDOW) {
        // At most doubles the window, and is 0 once the shared budget is used up.
        uint32_t wider = std::min({c->window, uint32_t(CREDIT_WINDOW) - c->window, budget_room(budget)});
        c->window += wider;
        budget->grown += wider;
        // The sender sees a wider window only as extra credit.
        grant += wider;
    }
    return grant;
}

void credit_read(const uint8_t* payload, uint16_t* id, uint32_t* bytes) {
    *id = get_u16(payload);
    *bytes = get_u32(payload + 4);
}

int send_credit_frame(int32_t link, uint16_t id, uint32_t bytes) {
    uint8_t frame[SMALL_FRAME_SIZE];
    return outbox_send(link, frame, frame_build_credit(frame, id, bytes));
}
