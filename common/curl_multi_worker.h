// One thread that drives libcurl transfers through one multi handle. Every
// network client of the program (web links, the search service, installer
// downloads, the update feed) has one of these, so a slow or silent server
// holds no thread of the shared work pool and no caller ever waits on a
// transfer.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tvf {

class CurlMultiWorker {
  public:
    using Task = std::function<void()>;
    // Runs on the worker when a transfer ends, with libcurl's result, or
    // kAborted when abortAll() ended it. The easy handle is still valid
    // during the call (for curl_easy_getinfo) and cleaned up right after.
    using Finished = std::function<void(CURL* easy, CURLcode result)>;
    static constexpr CURLcode kAborted = CURLE_ABORTED_BY_CALLBACK;

    // `maxTotalConnections` 0: libcurl's default (no limit).
    explicit CurlMultiWorker(long maxTotalConnections = 0);
    // stop()
    ~CurlMultiWorker();
    CurlMultiWorker(const CurlMultiWorker&) = delete;
    CurlMultiWorker& operator=(const CurlMultiWorker&) = delete;

    // curl_global_init, once per process.
    static void initCurl();

    // Runs `task` on the worker, after every task posted before it. False
    // (and `task` dropped) once the worker is stopping.
    bool post(Task task);
    // Runs `task` on the worker and returns when it has run: at once when
    // called on the worker itself. False when the worker was stopping.
    bool runAndWait(const Task& task);

    // Worker thread only. Starts `easy`, which the worker owns from now on;
    // `finished` runs once when it ends. False when the transfer could not
    // start: `easy` is cleaned up and `finished` never runs.
    bool add(CURL* easy, Finished finished);
    // Worker thread only. Ends every running transfer at once; each
    // `finished` runs with kAborted.
    void abortAll();
    // Worker thread only. Transfers running.
    size_t running() const { return transfers_.size(); }

    // True on the worker's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Ends the thread. Tasks not yet run are dropped, running transfers are
    // ended without their `finished`. Not from the worker itself.
    void stop();

  private:
    void wake();
    void reap();
    void run();

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;  // used only without a multi handle
    std::deque<Task> inbox_;
    bool stopping_ = false;
    std::map<CURL*, Finished> transfers_;  // worker thread only
    std::thread thread_;
};

}  // namespace tvf
