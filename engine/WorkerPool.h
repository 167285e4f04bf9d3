#pragma once
// The engine's decoding workers: a few threads shared by every device, sized to the machine, that
// run tasks (a stream's decoding ahead, a sound decoded into the cache). They sleep until there is
// work: a host thread schedules a task, or an output thread pokes them because a voice runs low.
//
// The threads exist while at least one device uses the pool: attach starts them with the first
// device, detach joins them with the last, so no worker outlives the devices (nor the library).
// Devices may open and close on several threads at once: a device that attaches while the last one
// is still joining the workers starts a new set of its own.
//
// Two queues: tasks the output needs soon (a ring running low, a stream's first part, a sound's
// first frames) go first; the rest of a long job (the remainder of a sound being decoded into the
// cache) is queued behind them in slices, so that no ring waits for a whole sound's decoding and
// many sounds decoding at once share the workers in turn.
//
// The workers run one step below normal priority (nice 1 more than the process), so that on a
// busy machine the output thread, which the workers feed, gets the processor first.
//
// Locks: the pool's own mutex guards its queue and its list of devices, and is held only to push,
// pop or look at them, never while a task runs. poke takes no lock at all (it is called from the
// audio callback).

#include <atomic>
#include <cstdint>
#include <memory>

namespace adr {

class WorkerPool {
public:
    class Task {
    public:
        virtual ~Task() = default;
        // Runs on a worker. A task scheduled again while it runs is queued again at once, so it may
        // run on a second worker while the first run is still going.
        virtual void run() = 0;

    private:
        friend class WorkerPool;
        std::atomic<bool> m_queued{false};
    };

    // What a device offers the pool: it is asked for the tasks its output wants done after a poke.
    // A plain function rather than a virtual one: a device attaches while it is being made, and a
    // worker may ask it before its derived parts are done, when its virtual table is not yet its own.
    class Client {
    public:
        using Collect = void (*)(Client* self);
        void collectHungry() { m_collect(this); }

    protected:
        explicit Client(Collect collect) : m_collect(collect) {}
        ~Client() = default;

    private:
        Collect m_collect;
    };

    // The number of worker threads: half the machine's hardware threads, 1 to 8.
    static int threadCount();

    // The first attach starts the threads; false, and client not attached, when not one of them
    // can start (a thread the system refuses only makes the pool smaller).
    static bool attach(Client* client);
    static void detach(Client* client); // once it returns, collectHungry is not running for client
    // Makes the pool's own state now, so that an object made after it that stops the pool's users
    // (the list of devices that unloading shuts down) is destroyed before it.
    static void prepare();

    // Queues task unless it is queued already; a worker runs it soon. Any thread but a worker's own
    // task may call it, and a task may schedule others.
    static void schedule(std::shared_ptr<Task> task);
    // The same, behind every task scheduled with schedule: for the next slice of a long job.
    static void scheduleLater(std::shared_ptr<Task> task);
    // True on the pool's worker threads.
    static bool onWorker();
    // Wakes a worker to ask every client for its hungry tasks. Lock-free; for output threads.
    static void poke();

    // How often a worker has woken since the process began (for tests that check workers wake for
    // work only).
    static std::uint64_t wakeCount();

private:
    static void work(void* run);
};

} // namespace adr
