// worker_pool.h: numbered jobs run on several threads, their results taken
// strictly in order on the calling thread, so what it does with them is the
// same whatever the number of threads and the timing.
#pragma once

#include <cstddef>
#include <functional>

// At most this many jobs are started or done and not yet taken at once, so
// a caller may keep per-job state in a ring of this many slots, job i in
// slot i % JOB_WINDOW.
constexpr std::size_t JOB_WINDOW = 4096;

// The processors this process may run on (its CPU affinity), at least 1.
unsigned available_processors();

struct ordered_jobs {
    // Runs job `index` on the thread `worker` (0 .. threads-1). May throw.
    std::function<void(std::size_t index, unsigned worker)> run;
    // Called on the calling thread for each job in order once it and every
    // job before it are done. May throw.
    std::function<void(std::size_t index)> take;
    // Takes back what a job did that must not stay: called for every job
    // that was started but not taken when the run stops early.
    std::function<void(std::size_t index)> undo;
    // Polled before each result is taken and while waiting; true stops the
    // run as a failure would, throwing what `stopped` throws: the results
    // taken so far stand, every started job not yet taken is undone.
    std::function<bool()> stop_requested;
    std::function<void()> stopped;
    // Called on a worker's thread before it waits for room in the window and
    // when it has no more jobs: what it holds for its jobs it gives back
    // here, so that no job waits on what an idle thread holds.
    std::function<void(unsigned worker)> idle;
    // Called on the calling thread (worker 0) each time before it waits for
    // a result: what others now wait for it should give back. Often called.
    std::function<void(unsigned worker)> pause;
};

// Runs `count` jobs on up to `threads` threads, the calling thread among them
// (1: all on the calling thread, none started). When a job or a take throws, no job starts after it, the
// jobs already running finish, every job after it that was started is
// undone, and the exception is rethrown: the first in order, which is the
// one a run on one thread would have met. Threads that cannot be started
// are done without; no thread outlives the call.
void run_in_order(std::size_t count, unsigned threads, const ordered_jobs& jobs);
