/*
 * Tests CurlMultiWorker: posted tasks run in order on the worker thread, and runAndWait blocks
 * until its task and all earlier ones have run. abortAll ends every added easy handle through its
 * handler with kAborted. After stop() no handler runs and no new work is taken.
 */
#include "common/curl_multi_worker.h"
#include "silent_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tvf {
namespace {

TEST(CurlMultiWorker, TasksRunInOrderOnTheWorkerAndWaitingWorksFromAnywhere) {
    CurlMultiWorker worker;
    std::vector<int> seen;
    std::atomic<bool> onWorker{true};
    // Each task records whether it ran on the worker; seen is written only there, so it is read
    // only after a runAndWait.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(worker.post([&, i] {
            if (!worker.isCurrent()) onWorker = false;
            seen.push_back(i);
        }));
    }
    // Runs after every task posted before it.
    bool nested = false;
    // Queued behind all 100 posts, so when it returns seen is full; the inner call would deadlock
    // if it queued behind its own caller.
    EXPECT_TRUE(worker.runAndWait([&] {
        // On the worker itself: at once, not behind itself.
        worker.runAndWait([&] { nested = true; });
    }));
    EXPECT_TRUE(nested);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(worker.isCurrent());
}

TEST(CurlMultiWorker, AbortAllEndsEveryTransferAtOnceAndStopDropsTheRest) {
    tvf::test::SilentListener silent;
    auto worker = std::make_unique<CurlMultiWorker>();
    std::vector<CURLcode> results;
    auto start = [&] {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, silent.url().c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        EXPECT_TRUE(worker->add(easy, [&, easy](CURL* e, CURLcode rc) {
            EXPECT_EQ(e, easy);
            results.push_back(rc);
        }));
    };
    // add, running() and abortAll() are all called from inside worker tasks.
    worker->runAndWait([&] {
        for (int i = 0; i < 5; ++i) start();
    });
    size_t running = 0;
    worker->runAndWait([&] { running = worker->running(); });
    EXPECT_EQ(running, 5u);
    // abortAll calls all five handlers before runAndWait returns, so results is already complete.
    worker->runAndWait([&] { worker->abortAll(); });
    EXPECT_EQ(results, std::vector<CURLcode>(5, CurlMultiWorker::kAborted));
    worker->runAndWait([&] { running = worker->running(); });
    EXPECT_EQ(running, 0u);

    // Transfers running at stop() end without their handler; later tasks
    // are refused, and a wait for one returns.
    worker->runAndWait([&] { start(); });
    worker->stop();
    EXPECT_EQ(results.size(), 5u);
    EXPECT_FALSE(worker->post([] {}));
    bool ran = false;
    // After stop the body is not run and the call returns false without blocking.
    EXPECT_FALSE(worker->runAndWait([&] { ran = true; }));
    EXPECT_FALSE(ran);
    worker.reset();
    EXPECT_EQ(results.size(), 5u);
}

}  // namespace
}  // namespace tvf
