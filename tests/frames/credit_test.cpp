// Per-connection credit as a receiver widens its windows: only for a
// connection whose socket keeps up, never beyond the widest window, never
// beyond the link's budget, and what an ended connection widened comes back.
#include "tunnel/frames/credit.h"

#include <gtest/gtest.h>

namespace {

// Drains a whole window in batches, leaving waiting bytes behind each;
// the bytes granted back.
uint64_t drain_window(ConnCredit* c, uint32_t waiting, CreditBudget* budget) {
    uint64_t granted = 0;
    uint32_t window = c->window;
    for (uint32_t done = 0; done < window; done += 4096) granted += credit_drained(c, 4096, waiting, budget);
    return granted;
}

TEST(Credit, WidensOnlyWhileTheSocketKeepsUp) {
    CreditBudget budget = {};
    ConnCredit slow = {};
    credit_start(&slow);
    // Bytes left waiting after every batch: the window stays, and exactly
    // what was drained is granted back.
    EXPECT_EQ(drain_window(&slow, 1, &budget), uint64_t(CREDIT_START));
    EXPECT_EQ(slow.window, uint32_t(CREDIT_START));
    EXPECT_EQ(budget.grown, 0u);

    ConnCredit fast = {};
    credit_start(&fast);
    uint64_t drained = 0, granted = 0;
    for (int round = 0; round < 12; ++round) {
        drained += fast.window;
        granted += drain_window(&fast, 0, &budget);
    }
    EXPECT_EQ(fast.window, uint32_t(CREDIT_WINDOW));
    // What the sender may have on its way never passes the widest window.
    EXPECT_EQ(granted - drained, uint64_t(CREDIT_WINDOW - CREDIT_START) - fast.owed);
    EXPECT_EQ(budget.grown, uint32_t(CREDIT_WINDOW - CREDIT_START));

    credit_end(&fast, &budget);
    credit_end(&fast, &budget);     // once
    EXPECT_EQ(budget.grown, 0u);
}

TEST(Credit, LinkBudgetBoundsTheWindowsTogether) {
    CreditBudget budget = {};
    constexpr int kConns = CREDIT_LINK_BUDGET / (CREDIT_WINDOW - CREDIT_START) + 4;
    ConnCredit conns[kConns] = {};
    uint64_t windows = 0;
    for (ConnCredit& c : conns) {
        credit_start(&c);
        for (int round = 0; round < 12; ++round) drain_window(&c, 0, &budget);
        windows += c.window;
    }
    EXPECT_EQ(budget.grown, uint32_t(CREDIT_LINK_BUDGET));
    EXPECT_EQ(windows, uint64_t(CREDIT_LINK_BUDGET) + uint64_t(kConns) * CREDIT_START);
    // The last ones stayed at their start, and widen once another ends.
    EXPECT_EQ(conns[kConns - 1].window, uint32_t(CREDIT_START));
    credit_end(&conns[0], &budget);
    for (int round = 0; round < 12; ++round) drain_window(&conns[kConns - 1], 0, &budget);
    EXPECT_GT(conns[kConns - 1].window, uint32_t(CREDIT_START));
    EXPECT_LE(budget.grown, uint32_t(CREDIT_LINK_BUDGET));
}

}  // namespace
