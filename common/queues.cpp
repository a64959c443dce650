/*
 * Runs work through three schedulers: serial queues, a shared thread pool with a timer thread, and
 * a GLib idle source on the main context. A thread-local stack records which serial queues' bodies
 * the current thread is inside, so sync() can detect re-entry and run inline. The queue thread
 * runs async items itself, but for a sync item it hands the turn to the caller's thread and waits
 * for it to finish. WorkPool workers and its timer thread share one mutex, and the timer moves due
 * delayed tasks into the ready list.
 */
#include "common/queues.h"

#include <glib.h>

#include <algorithm>

namespace tvf {

namespace {
// Queues whose bodies the current thread is running, outermost first.
thread_local std::vector<const SerialQueue*> tlsQueues;

// The constructor pushes and the destructor pops, so the stack stays balanced even when a body
// throws.
struct QueueScope {
    explicit QueueScope(const SerialQueue* q) { tlsQueues.push_back(q); }
    ~QueueScope() { tlsQueues.pop_back(); }
};
}  // namespace

// One queued body. For sync() the queue thread only hands the turn to the
// waiting caller and waits until the caller is done.
struct SerialQueue::Item {
    Task body;
    bool isSync = false;
    std::mutex m;
    std::condition_variable cv;
    // A handshake for sync items: the queue thread sets turn, the caller runs the body, then sets
    // done so the queue thread can take the next item.
    bool turn = false;
    bool done = false;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {}

// Only stopping_ is set here; run() keeps taking items until items_ is empty, so bodies already
// queued still run before the join.
SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SerialQueue::isCurrent() const {
    return std::find(tlsQueues.begin(), tlsQueues.end(), this) != tlsQueues.end();
}

const SerialQueue* SerialQueue::current() {
    return tlsQueues.empty() ? nullptr : tlsQueues.back();
}

void SerialQueue::ensureThread() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void SerialQueue::sync(const Task& body) {
    // Queuing here would wait forever, because the queue thread is either this thread running an
    // async body or blocked on an outer sync item.
    if (isCurrent()) {
        body();
        return;
    }
    // Shared because the caller and the queue thread both wait on its condition variable.
    auto item = std::make_shared<Item>();
    item->isSync = true;
    {
        std::lock_guard lock(mutex_);
        ensureThread();
        items_.push_back(item);
    }
    cv_.notify_one();
    {
        std::unique_lock lock(item->m);
        item->cv.wait(lock, [&] { return item->turn; });
    }
    {
        // Marks this thread as running the queue, so nested sync() calls from the body run inline.
        QueueScope scope(this);
        body();
    }
    {
        std::lock_guard lock(item->m);
        item->done = true;
    }
    item->cv.notify_all();
}

void SerialQueue::async(Task body) {
    auto item = std::make_shared<Item>();
    item->body = std::move(body);
    {
        std::lock_guard lock(mutex_);
        ensureThread();
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void SerialQueue::run() {
    for (;;) {
        std::shared_ptr<Item> item;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;  // stopping and drained
            item = std::move(items_.front());
            items_.pop_front();
        }
        // The queue thread blocks until the caller sets done, so no later item starts while the
        // caller's body runs.
        if (item->isSync) {
            std::unique_lock lock(item->m);
            item->turn = true;
            item->cv.notify_all();
            item->cv.wait(lock, [&] { return item->done; });
        } else {
            QueueScope scope(this);
            item->body();
        }
    }
}

WorkPool::WorkPool(unsigned threads) {
    // A count of 0 becomes 1, since with no worker, submitted tasks would never run.
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
    timerThread_ = std::thread([this] { timer(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Delayed tasks are dropped here, while worker() still drains ready_ before it returns.
        delayed_.clear();
    }
    cv_.notify_all();
    timerCv_.notify_all();
    for (auto& t : threads_) t.join();
    timerThread_.join();
}

void WorkPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ready_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void WorkPool::submitAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    timerCv_.notify_one();
}

void WorkPool::worker() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            // Reached only when stopping_ is set and ready_ is empty.
            if (ready_.empty()) return;
            task = std::move(ready_.front());
            ready_.pop_front();
        }
        task();
    }
}

void WorkPool::timer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (delayed_.empty()) {
            timerCv_.wait(lock);
            continue;
        }
        auto due = delayed_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // A task added with an earlier time wakes this wait through timerCv_, and the loop
            // then re-reads the earliest entry.
            timerCv_.wait_until(lock, due);
            continue;
        }
        // Move every due task to the ready list, keeping their order.
        auto now = std::chrono::steady_clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        // Several tasks may have become ready at once, so every worker is woken.
        cv_.notify_all();
    }
}

WorkPool& WorkPool::shared() {
    // Lives for the process: work may still be scheduled during exit.
    static WorkPool* pool = new WorkPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

namespace {

// Tasks for the main context; one idle source drains them in order, so tasks
// scheduled from the main thread itself never overtake earlier ones.
struct MainQueue {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool scheduled = false;
};

MainQueue& mainQueue() {
    // Never deleted, so runOnMain still works while the process exits.
    static MainQueue* q = new MainQueue;
    return *q;
}

gboolean drainMainQueue(gpointer) {
    MainQueue& q = mainQueue();
    std::deque<Task> batch;
    {
        std::lock_guard lock(q.mutex);
        // Clearing scheduled before running the batch means a task posted by a running task
        // attaches a new source, so it runs after this batch.
        batch.swap(q.tasks);
        q.scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

}  // namespace

void runOnMain(Task task) {
    MainQueue& q = mainQueue();
    bool schedule = false;
    {
        std::lock_guard lock(q.mutex);
        q.tasks.push_back(std::move(task));
        // Only the first task since the last drain attaches a source; later ones join the pending
        // batch.
        if (!q.scheduled) schedule = q.scheduled = true;
    }
    if (schedule) {
        GSource* source = g_idle_source_new();
        // Raised from the idle default so the batch is not held back behind other default-priority
        // sources.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, drainMainQueue, nullptr, nullptr);
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }
}

}  // namespace tvf
