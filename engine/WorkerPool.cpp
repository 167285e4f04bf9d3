// The decoding workers. See WorkerPool.h.
//
// The workers wait on one counting semaphore: every schedule and every first poke since the last
// round releases it once, so a worker wakes for work and for nothing else (there is no timeout).
// A semaphore rather than a condition variable because the output thread's poke must not take a
// lock; releasing a semaphore is an atomic add and, only when a worker sleeps, a futex wake.
#include "WorkerPool.h"

#include "platform/Threads.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace adr {

namespace {

struct Pool {
    std::mutex mutex; // the queue, the clients, the threads' lifetime
    std::deque<std::shared_ptr<WorkerPool::Task>> queue; // first
    std::deque<std::shared_ptr<WorkerPool::Task>> later; // when queue is empty
    std::vector<WorkerPool::Client*> clients;
    std::vector<std::thread> threads;
    bool stop = false;
    std::counting_semaphore<> signal{0};
    std::atomic<bool> poked{false};
    std::atomic<std::uint64_t> wakes{0};
    // Serialises the workers' rounds over the clients, and lets detach wait for a round that is
    // looking at its client.
    std::mutex collectMutex;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

thread_local bool t_onWorker = false;

void queueTask(std::shared_ptr<WorkerPool::Task> task, bool later) {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        (later ? p.later : p.queue).push_back(std::move(task));
    }
    p.signal.release();
}

} // namespace

void WorkerPool::work() {
    t_onWorker = true;
    // One step below the threads that started us (best effort: a failure leaves it as it was).
    platform::LowerThreadPriority();
    Pool& p = pool();
    std::counting_semaphore<>& signal = p.signal;
    auto& wakes = p.wakes;
    auto& poked = p.poked;
    auto& collectMutex = p.collectMutex;
    auto& clients = p.clients;
    auto& mutex = p.mutex;
    auto& queue = p.queue;
    auto& later = p.later;
    for (;;) {
        signal.acquire();
        wakes.fetch_add(1, std::memory_order_relaxed);
        if (poked.exchange(false, std::memory_order_acq_rel)) {
            std::lock_guard collect(collectMutex);
            std::vector<WorkerPool::Client*> snapshot;
            {
                std::lock_guard lock(mutex);
                snapshot = clients;
            }
            for (WorkerPool::Client* client : snapshot)
                client->collectHungry();
        }
        std::shared_ptr<WorkerPool::Task> task;
        {
            std::lock_guard lock(mutex);
            if (p.stop)
                return;
            auto& from = !queue.empty() ? queue : later;
            if (from.empty())
                continue;
            task = std::move(from.front());
            from.pop_front();
        }
        // Cleared before running: a schedule from now on queues the task again.
        task->m_queued.store(false, std::memory_order_release);
        task->run();
    }
}

int WorkerPool::threadCount() {
    const int hardware = int(std::thread::hardware_concurrency());
    return std::clamp(hardware / 2, 1, 8);
}

void WorkerPool::attach(Client* client) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.clients.push_back(client);
    if (p.threads.empty()) {
        p.stop = false;
        for (int i = 0; i < threadCount(); ++i)
            p.threads.emplace_back([] { work(); });
    }
}

void WorkerPool::detach(Client* client) {
    Pool& p = pool();
    std::vector<std::thread> joining;
    {
        std::lock_guard collect(p.collectMutex);
        std::lock_guard lock(p.mutex);
        std::erase(p.clients, client);
        if (!p.clients.empty())
            return;
        p.stop = true;
        joining.swap(p.threads);
    }
    p.signal.release(std::ptrdiff_t(joining.size()));
    for (std::thread& thread : joining)
        thread.join();
    std::lock_guard lock(p.mutex);
    // With no device left no stream that would need them is alive: tasks left over are dropped, and
    // may be scheduled again should a new pool run.
    for (auto* queue : {&p.queue, &p.later}) {
        for (auto& task : *queue)
            task->m_queued.store(false, std::memory_order_release);
        queue->clear();
    }
    p.stop = false;
    // Releases beyond the joined threads' acquires would wake the next workers for nothing.
    while (p.signal.try_acquire()) {
    }
}

void WorkerPool::schedule(std::shared_ptr<Task> task) {
    if (!task || task->m_queued.exchange(true, std::memory_order_acq_rel))
        return;
    queueTask(std::move(task), false);
}

void WorkerPool::scheduleLater(std::shared_ptr<Task> task) {
    if (!task || task->m_queued.exchange(true, std::memory_order_acq_rel))
        return;
    queueTask(std::move(task), true);
}

bool WorkerPool::onWorker() {
    return t_onWorker;
}

void WorkerPool::poke() {
    Pool& p = pool();
    if (!p.poked.exchange(true, std::memory_order_acq_rel))
        p.signal.release();
}

std::uint64_t WorkerPool::wakeCount() {
    return pool().wakes.load(std::memory_order_relaxed);
}

} // namespace adr
