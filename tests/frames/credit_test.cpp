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
    // What still waits after every batch, against the starting window: a
    // little is a socket between two reads, a quarter window is a reader
    // behind.
    struct Case {
        uint32_t waiting;
        bool widens;
    } cases[] = {
        {0, true},
        {CREDIT_START / 4 - 1, true},
        {CREDIT_START / 4, false},
        {CREDIT_WINDOW, false},
    };
    for (const Case& k : cases) {
        CreditBudget budget = {};
        ConnCredit c = {};
        credit_start(&c);
        // Widening is only ever possible at a grant, so the caller asks its
        // socket only then.
        EXPECT_FALSE(credit_may_widen(&c, CREDIT_START / 4 - 1, &budget));
        EXPECT_TRUE(credit_may_widen(&c, CREDIT_START / 4, &budget));
        uint64_t granted = drain_window(&c, k.waiting, &budget);
        EXPECT_EQ(c.window > uint32_t(CREDIT_START), k.widens) << "waiting " << k.waiting;
        // What was drained comes back (but for what is still owed), and
        // what widened on top.
        EXPECT_EQ(granted + c.owed, uint64_t(c.window)) << "waiting " << k.waiting;
        EXPECT_EQ(budget.grown, c.window - CREDIT_START);
    }

    CreditBudget budget = {};
    ConnCredit fast = {};
    credit_start(&fast);
    uint64_t drained = 0, granted = 0;
    for (int round = 0; round < 12; ++round) {
        drained += fast.window;
        granted += drain_window(&fast, 0, &budget);
    }
    EXPECT_EQ(fast.window, uint32_t(CREDIT_WINDOW));
    EXPECT_FALSE(credit_may_widen(&fast, CREDIT_WINDOW, &budget));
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
    EXPECT_FALSE(credit_may_widen(&conns[kConns - 1], CREDIT_START, &budget));
    credit_end(&conns[0], &budget);
    for (int round = 0; round < 12; ++round) drain_window(&conns[kConns - 1], 0, &budget);
    EXPECT_GT(conns[kConns - 1].window, uint32_t(CREDIT_START));
    EXPECT_LE(budget.grown, uint32_t(CREDIT_LINK_BUDGET));
}

}  // namespace
