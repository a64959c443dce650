/*
 * Tests SerialQueue, WorkPool and runOnMain. A SerialQueue runs bodies one at a time in submission
 * order, and a sync from inside any queue's body, including its own, runs inline. isCurrent and
 * current() reflect the enclosing queues, and destruction runs work still queued. WorkPool runs
 * submitted work, runs delayed work in due order and drops pending delayed work when destroyed.
 * runOnMain queues work on the GLib default main context in FIFO order.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/queues.h"

namespace tvf {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, NestedSyncAcrossQueuesRunsInline) {
    SerialQueue a("test.a"), b("test.b");
    std::vector<std::string> trace;
    a.sync([&] {
        EXPECT_TRUE(a.isCurrent());
        trace.push_back("a");
        // b.sync runs inline inside a's body, and the inner a.sync runs at once rather than
        // waiting for a's running body, which would deadlock.
        b.sync([&] {
            EXPECT_TRUE(b.isCurrent());
            EXPECT_TRUE(a.isCurrent());  // still inside a's body
            trace.push_back("b");
            a.sync([&] { trace.push_back("a again"); });
        });
    });
    // Outside any body, the calling thread is on no queue.
    EXPECT_FALSE(a.isCurrent());
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a again"}));
}

TEST(SerialQueue, AsyncBodyCanSyncOnItsOwnQueue) {
    SerialQueue q("test.self");
    std::promise<int> done;
    q.async([&] {
        int v = 0;
        // If this sync waited for the running body, done would never be set and get() would hang.
        q.sync([&] { v = 42; });
        done.set_value(v);
    });
    EXPECT_EQ(done.get_future().get(), 42);
}

TEST(SerialQueue, RunsInSubmissionOrderAndSyncWaitsForEarlierWork) {
    SerialQueue q("test.order");
    std::vector<int> seen;  // touched only by the queue's bodies
    for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
    size_t sizeAtSync = 0;
    // The sync is queued after 100 async bodies, so it sees all 100.
    q.sync([&] { sizeAtSync = seen.size(); });
    EXPECT_EQ(sizeAtSync, 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(SerialQueue, BodiesFromManyThreadsNeverOverlap) {
    SerialQueue q("test.exclusive");
    long counter = 0;  // a data race here would show under ThreadSanitizer
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto body = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Parity of i+t mixes sync and async calls; 6 threads times 500 bodies gives the
                // 3000 checked below.
                if ((i + t) % 2) {
                    q.sync(body);
                } else {
                    q.async(body);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Flushes async bodies still queued after the threads join, before overlapped is read.
    q.sync([] {});
    EXPECT_FALSE(overlapped);
    // counter is read inside a body, so the read is ordered after every write.
    q.sync([&] { EXPECT_EQ(counter, 3000); });
}

TEST(SerialQueue, DestructionRunsQueuedWork) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("test.drain");
        // Destroying the queue waits for all 50 bodies instead of dropping them.
        for (int i = 0; i < 50; ++i) q.async([&] { ran++; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueue, CurrentNamesTheInnermostQueue) {
    SerialQueue a("test.outer"), b("test.inner");
    EXPECT_EQ(SerialQueue::current(), nullptr);
    a.sync([&] {
        EXPECT_EQ(SerialQueue::current(), &a);
        b.sync([&] { EXPECT_EQ(SerialQueue::current()->label(), "test.inner"); });
        // After b.sync returns, current() is a again.
        EXPECT_EQ(SerialQueue::current(), &a);
    });
}

TEST(WorkPool, RunsSubmittedWork) {
    WorkPool pool(3);
    std::atomic<int> ran{0};
    std::promise<void> all;
    for (int i = 0; i < 30; ++i) {
        pool.submit([&] {
            // Only the thirtieth increment fulfils the promise, whichever pool thread makes it.
            if (++ran == 30) all.set_value();
        });
    }
    all.get_future().wait();
    EXPECT_EQ(ran.load(), 30);
}

TEST(WorkPool, DelayedWorkRunsAfterItsDelayInDueOrder) {
    WorkPool pool(2);
    auto start = std::chrono::steady_clock::now();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::chrono::steady_clock::duration> when(2);
    std::promise<void> done;
    std::atomic<int> count{0};
    auto record = [&](int id) {
        {
            std::lock_guard lock(m);
            order.push_back(id);
            when[static_cast<size_t>(id)] = std::chrono::steady_clock::now() - start;
        }
        if (++count == 2) done.set_value();
    };
    // Submitted first but with the longer delay, so it must run second: order follows due time,
    // not submission.
    pool.submitAfter(300ms, [&] { record(1); });
    pool.submitAfter(100ms, [&] { record(0); });
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_GE(when[0], 100ms);
    EXPECT_GE(when[1], 300ms);
}

TEST(WorkPool, PendingDelayedWorkIsDroppedAtDestruction) {
    std::atomic<bool> ran{false};
    {
        WorkPool pool(1);
        // The 10s delay cannot come due before the pool is destroyed.
        pool.submitAfter(10s, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(RunOnMain, IsFifoFromAnyThreadAndFromTheMainThread) {
    GMainContext* ctx = g_main_context_default();
    // Acquiring the default context lets this thread drain it with g_main_context_iteration as the
    // main thread.
    ASSERT_TRUE(g_main_context_acquire(ctx));
    std::vector<int> order;
    runOnMain([&] {
        order.push_back(0);
        // Scheduled from the main thread while it drains: runs after 1..4.
        runOnMain([&] { order.push_back(5); });
    });
    std::thread other([&] {
        for (int i = 1; i <= 4; ++i) runOnMain([&order, i] { order.push_back(i); });
    });
    other.join();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Iterates without blocking until all six have run or 5 seconds pass, sleeping between rounds
    // to avoid a busy spin.
    while (order.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(ctx, FALSE);
        if (order.size() < 6) std::this_thread::sleep_for(1ms);
    }
    g_main_context_release(ctx);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tvf
