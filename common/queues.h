// Work queues: serial queues with the "already on it: run directly" rule, one
// shared pool with delayed submission, and FIFO hand-over to the main context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvf {

using Task = std::function<void()>;

// A serial queue. Work runs one body at a time, in submission order.
// sync() bodies run on the caller's thread once the queue reaches them (as
// synchronous dispatch does), so a body that calls sync() on a queue it is
// already running on, directly or through other queues, runs inline instead
// of deadlocking. async() bodies run on the queue's own thread, started on
// first use.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();  // runs what is queued, then stops the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // True when the calling thread is running a body of this queue.
    bool isCurrent() const;

    // Runs `body` on the queue and waits for it; directly when already on it.
    void sync(const Task& body);
    // Queues `body` and returns at once.
    void async(Task body);

    // The queue whose body the calling thread runs, innermost first; null
    // when none.
    static const SerialQueue* current();

  private:
    struct Item;
    void ensureThread();  // with mutex_ held
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Item>> items_;
    std::thread thread_;
    bool stopping_ = false;
};

// The process-wide concurrent pool for fire-and-forget work.
class WorkPool {
  public:
    explicit WorkPool(unsigned threads);
    ~WorkPool();  // drops delayed work not yet due, finishes running work
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void submit(Task task);
    // Runs `task` on the pool once `delay` has passed.
    void submitAfter(std::chrono::milliseconds delay, Task task);

    static WorkPool& shared();

  private:
    void worker();
    void timer();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable timerCv_;
    std::deque<Task> ready_;
    std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
    std::vector<std::thread> threads_;
    std::thread timerThread_;
    bool stopping_ = false;
};

// Runs `task` on the GLib main context (the default one) without waiting.
// Tasks run in the order they were scheduled, also when scheduled from the
// main thread itself.
void runOnMain(Task task);

}  // namespace tvf
