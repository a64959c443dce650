/*
 * Runs libcurl transfers on one dedicated thread. Other threads hand work over with post() or
 * runAndWait(). Tasks queue in inbox_ under mutex_, and wake() interrupts the worker's poll. Each
 * loop of run() runs the queued tasks, advances the multi handle, and reaps finished transfers.
 * add(), abortAll() and the transfers_ map belong to the worker thread alone. stop() sets
 * stopping_ and joins the thread. The thread then drops pending tasks and cleans up transfers
 * without calling their callbacks.
 */
#include "common/curl_multi_worker.h"

#include <memory>
#include <utility>

namespace tvf {

void CurlMultiWorker::initCurl() {
    static std::once_flag once;
    // call_once makes concurrent first constructions initialise libcurl exactly once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlMultiWorker::CurlMultiWorker(long maxTotalConnections) {
    initCurl();
    multi_ = curl_multi_init();
    if (multi_ && maxTotalConnections > 0) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, maxTotalConnections);
    }
    // The thread starts last, because run() reads multi_ at once.
    thread_ = std::thread([this] { run(); });
}

CurlMultiWorker::~CurlMultiWorker() {
    stop();
    if (multi_) curl_multi_cleanup(multi_);
}

void CurlMultiWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    // Joining from the worker itself would deadlock, so the worker only sets the flag there.
    if (thread_.joinable() && !isCurrent()) thread_.join();
}

bool CurlMultiWorker::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        inbox_.push_back(std::move(task));
    }
    wake();
    return true;
}

bool CurlMultiWorker::runAndWait(const Task& task) {
    if (isCurrent()) {
        task();
        return true;
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool ran = false;
        bool gone = false;
    };
    // Signals when the posted task is gone: run, or dropped by stop().
    struct Guard {
        std::shared_ptr<Waiter> w;
        ~Guard() {
            if (!w) return;
            std::lock_guard lock(w->mutex);
            w->gone = true;
            w->cv.notify_all();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    auto guard = std::make_shared<Guard>();
    guard->w = waiter;
    // The lambda holds the only lasting reference to Guard. Once it is destroyed, whether after
    // running or dropped unrun, Guard marks the waiter gone. `ran` is set only after task()
    // returns.
    bool posted = post([&task, guard] {
        task();
        std::lock_guard lock(guard->w->mutex);
        guard->w->ran = true;
    });
    // Dropping the local reference leaves the posted copy as the only owner. If post refused the
    // task, this releases Guard at once.
    guard.reset();
    if (!posted) return false;
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->gone; });
    return waiter->ran;
}

bool CurlMultiWorker::add(CURL* easy, Finished finished) {
    if (!multi_ || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        // On failure the handle is still cleaned up, keeping add's ownership rule: the worker owns
        // `easy` either way.
        curl_easy_cleanup(easy);
        return false;
    }
    transfers_.emplace(easy, std::move(finished));
    return true;
}

void CurlMultiWorker::abortAll() {
    // Moving the map out first lets a finished callback call add() without changing the map under
    // iteration. clear() gives the moved-from map a known empty state.
    auto all = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, finished] : all) {
        curl_multi_remove_handle(multi_, easy);
        if (finished) finished(easy, kAborted);
        curl_easy_cleanup(easy);
    }
}

void CurlMultiWorker::wake() {
    if (multi_) {
        // curl_multi_wakeup breaks a curl_multi_poll in progress. Without a multi handle, run()
        // waits on cv_ instead.
        curl_multi_wakeup(multi_);
    } else {
        cv_.notify_all();
    }
}

void CurlMultiWorker::reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        // Only completed transfers are handled. A handle missing from transfers_ is still removed
        // and cleaned up, just with no callback.
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        Finished finished;
        if (auto it = transfers_.find(easy); it != transfers_.end()) {
            finished = std::move(it->second);
            transfers_.erase(it);
        }
        if (finished) finished(easy, rc);
        curl_easy_cleanup(easy);
    }
}

void CurlMultiWorker::run() {
    for (;;) {
        std::deque<Task> tasks;
        {
            std::unique_lock lock(mutex_);
            // Without a multi handle there is nothing to poll, so the thread sleeps until a task
            // or stop arrives.
            if (!multi_) cv_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
            // The check comes before the swap, so tasks still queued when stop() runs are dropped,
            // not run.
            if (stopping_) break;
            tasks.swap(inbox_);
        }
        for (auto& task : tasks) task();
        if (!multi_) continue;
        int running = 0;
        curl_multi_perform(multi_, &running);
        reap();
        bool more;
        {
            std::lock_guard lock(mutex_);
            // Pending tasks or a stop request skip the poll, so they are handled on the next loop
            // without waiting up to 1000 ms.
            more = !inbox_.empty() || stopping_;
        }
        // A post() after this check wakes the poll at once.
        if (!more) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(inbox_);
    }
    // The dropped tasks are destroyed outside mutex_. This releases any runAndWait callers through
    // their Guard.
    dropped.clear();
    for (auto& [easy, finished] : transfers_) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
    }
    transfers_.clear();
}

}  // namespace tvf
