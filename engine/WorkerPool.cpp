// The decoding workers. See WorkerPool.h.
//
// The workers wait on one counting semaphore: every schedule and every first poke since the last
// round releases it once, so a worker wakes for work and for nothing else (there is no timeout).
// A semaphore rather than a condition variable because the output thread's poke must not take a
// lock; releasing a semaphore is an atomic add and, only when a worker sleeps, a futex wake. It is
// the platform's (a POSIX or a kernel semaphore): std::counting_semaphore of GCC 12 loses wake-ups
// where the system has no futex (on Windows the workers slept through the release that ends a run).
#include "WorkerPool.h"

#include <soundsystem/platform/Semaphore.h>
#include <soundsystem/platform/Threads.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace adr {

namespace {

// One run of the workers, from the first device's attach to the last one's detach. Each run has a
// semaphore and a stop of its own, so a run that is being joined and the next one, started by a
// device that opens meanwhile on another thread, never take each other's wake-ups or stop.
struct Run {
    platform::TSemaphore signal;
    std::atomic<bool> poked{false};
    bool stop = false; // under the pool's mutex
    std::vector<std::thread> threads;
};

struct Pool {
    std::mutex mutex; // the queue, the clients, the current run
    std::deque<std::shared_ptr<WorkerPool::Task>> queue; // first
    std::deque<std::shared_ptr<WorkerPool::Task>> later; // when queue is empty
    std::vector<WorkerPool::Client*> clients;
    std::shared_ptr<Run> run;
    // The current run for poke, which takes no lock: an output pokes only while its device is
    // attached, and the run outlives every attached device.
    std::atomic<Run*> live{nullptr};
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
thread_local Run* t_run = nullptr; // the run a worker belongs to

// False when the task is not queued: a task of a run that is ending queues its next slice, and no
// device is left that needs it (detach dropped the queue already). The task is taken only when queued.
bool queueTask(std::shared_ptr<WorkerPool::Task>& task, bool later) {
    Pool& p = pool();
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(p.mutex);
        if (t_run && t_run->stop)
            return false;
        (later ? p.later : p.queue).push_back(std::move(task));
        run = p.run;
    }
    // Without a run the task waits for the next one, which counts it when it starts.
    if (run)
        run->signal.Post();
    return true;
}

} // namespace

void WorkerPool::work(void* runState) {
    t_onWorker = true;
    // One step below the threads that started us (best effort: a failure leaves it as it was).
    platform::LowerThreadPriority();
    platform::NameThread("adr worker");
    Run& run = *static_cast<Run*>(runState);
    t_run = &run;
    Pool& p = pool();
    for (;;) {
        run.signal.Wait();
        p.wakes.fetch_add(1, std::memory_order_relaxed);
        if (run.poked.exchange(false, std::memory_order_acq_rel)) {
            std::lock_guard collect(p.collectMutex);
            std::vector<WorkerPool::Client*> snapshot;
            {
                std::lock_guard lock(p.mutex);
                if (run.stop)
                    return;
                snapshot = p.clients;
            }
            for (WorkerPool::Client* client : snapshot)
                client->collectHungry();
        }
        std::shared_ptr<WorkerPool::Task> task;
        {
            std::lock_guard lock(p.mutex);
            if (run.stop)
                return;
            auto& from = !p.queue.empty() ? p.queue : p.later;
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

void WorkerPool::prepare() {
    pool();
}

bool WorkerPool::attach(Client* client) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (!p.run) {
        auto run = std::make_shared<Run>();
        // A thread the system will not start leaves the pool smaller; only a pool without any
        // thread fails the device that asked for it.
        for (int i = 0; i < threadCount(); ++i) {
            try {
                run->threads.emplace_back([state = run.get()] { work(state); });
            } catch (const std::system_error&) {
                break;
            }
        }
        if (run->threads.empty())
            return false;
        p.run = run;
        p.live.store(run.get(), std::memory_order_release);
        // Tasks scheduled while no run was there.
        if (const std::size_t waiting = p.queue.size() + p.later.size(); waiting > 0)
            for (std::size_t i = 0; i < waiting; ++i)
                run->signal.Post();
    }
    p.clients.push_back(client);
    return true;
}

void WorkerPool::detach(Client* client) {
    Pool& p = pool();
    std::shared_ptr<Run> ending;
    std::deque<std::shared_ptr<WorkerPool::Task>> dropped;
    {
        std::lock_guard collect(p.collectMutex);
        std::lock_guard lock(p.mutex);
        const auto before = p.clients.size();
        std::erase(p.clients, client);
        if (!p.clients.empty() || before == 0)
            return;
        ending = std::move(p.run);
        p.live.store(nullptr, std::memory_order_release);
        ending->stop = true;
        // With no device left no stream that would need them is alive: tasks left over are dropped
        // (let go of outside the lock), and may be scheduled again should a new run start.
        for (auto* queue : {&p.queue, &p.later}) {
            for (auto& task : *queue) {
                task->m_queued.store(false, std::memory_order_release);
                dropped.push_back(std::move(task));
            }
            queue->clear();
        }
    }
    for (std::size_t i = 0; i < ending->threads.size(); ++i)
        ending->signal.Post();
    for (std::thread& thread : ending->threads)
        thread.join();
}

void WorkerPool::schedule(std::shared_ptr<Task> task) {
    if (!task || task->m_queued.exchange(true, std::memory_order_acq_rel))
        return;
    if (!queueTask(task, false))
        task->m_queued.store(false, std::memory_order_release);
}

void WorkerPool::scheduleLater(std::shared_ptr<Task> task) {
    if (!task || task->m_queued.exchange(true, std::memory_order_acq_rel))
        return;
    if (!queueTask(task, true))
        task->m_queued.store(false, std::memory_order_release);
}

bool WorkerPool::onWorker() {
    return t_onWorker;
}

void WorkerPool::poke() {
    Run* run = pool().live.load(std::memory_order_acquire);
    if (run && !run->poked.exchange(true, std::memory_order_acq_rel))
        run->signal.Post();
}

std::uint64_t WorkerPool::wakeCount() {
    return pool().wakes.load(std::memory_order_relaxed);
}

} // namespace adr
