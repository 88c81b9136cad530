/*
 * Tests Chan and Select with real threads on both ends. A Chan without a size is a rendezvous,
 * where a send completes only with a receiver; a Chan with a size buffers that many values. The
 * tests wait on pending() or on the calls themselves instead of sleeping, so they hold however the
 * threads are scheduled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/chan.h"
#include "base/select.h"

using base::Chan;
using base::Select;

namespace {
void waitUntil(const std::function<bool()>& cond) {
    while (!cond()) std::this_thread::yield();
}
}  // namespace

TEST(Chan, RendezvousSendReturnsOnlyAfterReceiverTookTheValue) {
    Chan<int> c;
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        EXPECT_TRUE(c.send(7));
        returned = true;
    });
    // A value that is offered but not taken counts as pending, so 1 shows that the sender has
    // reached send. Without this wait the check below could pass before the thread had even
    // started.
    waitUntil([&] { return c.pending() == 1; });
    // The value is offered but nobody has taken it: the sender must still be inside send.
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(c.recv(), 7);
    sender.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(c.pending(), 0u);
}

TEST(Chan, RendezvousTrySendNeedsAWaitingReceiver) {
    Chan<int> c;
    EXPECT_FALSE(c.trySend(1));
    // The receiver gives no sign that it is waiting, so trySend is repeated until it finds it
    // there. The failed tries must leave nothing behind: got is 2 from the one that succeeded.
    std::optional<int> got;
    std::thread receiver([&] { got = c.recv(); });
    while (!c.trySend(2)) std::this_thread::yield();
    receiver.join();
    EXPECT_EQ(got, 2);
}

TEST(Chan, BufferedSendBlocksOnlyWhenFull) {
    Chan<int> c(2);
    EXPECT_TRUE(c.send(1));
    EXPECT_TRUE(c.send(2));
    EXPECT_FALSE(c.trySend(3));
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        c.send(3);
        returned = true;
    });
    // Taking 1 makes room for 3, whether the sender is already blocked or only arrives now. The
    // values then come out in the order sent: 1, 2, 3.
    EXPECT_EQ(c.recv(), 1);
    sender.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(c.recv(), 2);
    EXPECT_EQ(c.recv(), 3);
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
    Chan<int> a, b;
    std::optional<bool> sent;
    // Starts with a value, so that the nullopt at the end can only come from recv.
    std::optional<int> got = 1;
    std::thread s([&] { sent = a.send(1); });
    std::thread r([&] { got = b.recv(); });
    // Only the sender can be seen waiting. The receiver may reach recv after the close, and must
    // get nullopt then too.
    waitUntil([&] { return a.pending() == 1; });
    a.close();
    b.close();
    s.join();
    r.join();
    EXPECT_EQ(sent, false);
    EXPECT_EQ(got, std::nullopt);
}

TEST(Select, TakesFromWhicheverQueueGetsAValue) {
    Chan<int> a;
    Chan<std::string> b;
    std::thread sender([&] { b.send("hello"); });
    std::string got;
    Select sel;
    sel.recv(a, [&](int) { FAIL() << "nothing was sent on a"; }).recv(b, [&](std::string s) { got = s; });
    EXPECT_TRUE(sel.wait());
    sender.join();
    EXPECT_EQ(got, "hello");
}

TEST(Select, ChoosesAtRandomAmongReadyQueues) {
    Chan<int> a(1), b(1), c(1);
    std::map<char, int> taken;
    Select sel;
    // Each handler refills the queue it was called for, which keeps all three ready. The send
    // cannot block, as the one place in the buffer has just been emptied.
    sel.recv(a, [&](int) { ++taken['a']; a.send(0); })
        .recv(b, [&](int) { ++taken['b']; b.send(0); })
        .recv(c, [&](int) { ++taken['c']; c.send(0); });
    a.send(0), b.send(0), c.send(0);
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(sel.wait());
    // Each queue is always ready: a fair choice gives each about a third.
    for (char k : {'a', 'b', 'c'}) {
        // The bounds are 750 and 1250 around an expected 1000. With 3000 fair draws the standard
        // deviation is about 26, so chance alone practically never fails this, while a fixed
        // preference for one queue does.
        EXPECT_GT(taken[k], kRounds / 3 - 250) << k;
        EXPECT_LT(taken[k], kRounds / 3 + 250) << k;
    }
}

TEST(Select, RendezvousSendersAllGetServed) {
    Chan<int> a, b;
    constexpr int kEach = 500;
    std::thread sa([&] { for (int i = 0; i < kEach; ++i) a.send(i); });
    std::thread sb([&] { for (int i = 0; i < kEach; ++i) b.send(i); });
    int na = 0, nb = 0;
    Select sel;
    // Comparing with the running count checks that each sender's values arrive in order, with none
    // lost or doubled, however the two queues interleave.
    sel.recv(a, [&](int v) { EXPECT_EQ(v, na++); }).recv(b, [&](int v) { EXPECT_EQ(v, nb++); });
    for (int i = 0; i < 2 * kEach; ++i) ASSERT_TRUE(sel.wait());
    sa.join();
    sb.join();
    EXPECT_EQ(na, kEach);
    EXPECT_EQ(nb, kEach);
}

TEST(Select, ReturnsFalseWhenTheChosenQueueIsClosed) {
    Chan<int> a;
    // The close may come before or during the wait; both must end it with false.
    std::thread closer([&] { a.close(); });
    Select sel;
    sel.recv(a, [&](int) {});
    EXPECT_FALSE(sel.wait());
    closer.join();
}

TEST(Select, SendCaseHandsOverOnlyWhenTakenAndKeepsServingReceives) {
    // The parse task's situation: a command waits for the loop while log entries keep arriving.
    Chan<int> orders;   // rendezvous, taken by the "loop"
    // Two entries fit, so the producer blocks on a later one until the loop below drains the
    // queue.
    Chan<int> entries(2);
    std::vector<int> got;
    bool handed = false;
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) entries.send(i);  // would block for good if nobody drained
    });
    while (got.size() < 5) {
        // A new Select each round offers 42 again. Had an earlier offer stayed behind, orders
        // would still show it as pending after the loop.
        Select sel;
        sel.send(orders, 42, [&] { handed = true; }).recv(entries, [&](int v) { got.push_back(v); });
        ASSERT_TRUE(sel.wait());
        ASSERT_FALSE(handed);  // no receiver on orders yet: the offer was taken back each time
    }
    producer.join();
    EXPECT_EQ(orders.pending(), 0u);
    std::optional<int> taken;
    std::thread loop([&] { taken = orders.recv(); });
    // The entries are all taken by now, so only the send case can end this wait, once the other
    // thread is in recv.
    Select sel;
    sel.send(orders, 42, [&] { handed = true; }).recv(entries, [&](int v) { got.push_back(v); });
    ASSERT_TRUE(sel.wait());
    loop.join();
    EXPECT_TRUE(handed);
    EXPECT_EQ(taken, 42);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Select, SendCaseMeetsAReceivingSelect) {
    Chan<int> a;
    Chan<int> other;
    std::optional<int> got;
    // Both ends are a Select here, so neither is blocked in a plain send or recv: each has to
    // recognise the other's offer, and both handlers must run for the one value.
    std::thread receiver([&] {
        Select sel;
        sel.recv(a, [&](int v) { got = v; }).recv(other, [](int) {});
        sel.wait();
    });
    bool handed = false;
    Select sel;
    sel.send(a, 9, [&] { handed = true; });
    EXPECT_TRUE(sel.wait());
    receiver.join();
    EXPECT_TRUE(handed);
    EXPECT_EQ(got, 9);
}
