// worker_pool.cpp: the threads, the shared counter they take jobs from, and
// the in-order hand-over of their results.
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

unsigned available_processors()
{
#ifdef _WIN32
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        unsigned count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1)
            ++count;
        if (count != 0)
            return count;
    }
#elif defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count != 0 ? count : 1;
}

namespace {

enum class job_state : unsigned char { waiting, running, done, failed };

// How often the taking thread looks at stop_requested while it waits.
constexpr std::chrono::milliseconds poll_interval{50};

// Job `index` lives in slot index % JOB_WINDOW of a ring: a job is started
// only once the one JOB_WINDOW places before it has been taken, so what the
// pool and its caller keep per job does not grow with the number of jobs.
class pool {
public:
    pool(std::size_t count, const ordered_jobs& jobs)
        : jobs_(jobs), count_(count), states_(std::min(count, JOB_WINDOW), job_state::waiting),
          errors_(states_.size())
    {
    }

    ~pool() { stop_and_join(); }

    // The calling thread is worker 0: it runs jobs too whenever the next
    // result is not ready, so `threads` threads in all do the work.
    void start(unsigned threads)
    {
        for (unsigned worker = 1; worker < threads; ++worker) {
            try {
                threads_.emplace_back([this, worker] { work(worker); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running do the work
            }
        }
    }

    void take_all()
    {
        for (std::size_t index = 0; index < count_; ++index) {
            std::exception_ptr error;
            bool stopping = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // No result is taken once a stop is asked for: the signal's
                // handler may run on any thread, later than the job it came
                // during, so a job's own state cannot tell.
                for (;;) {
                    if (jobs_.stop_requested && jobs_.stop_requested()) {
                        stopping = true;
                        break;
                    }
                    if (state(index) == job_state::done || state(index) == job_state::failed)
                        break;
                    // Rather than wait, run the next job that has room.
                    const std::size_t claimed = claim_with_room();
                    if (claimed != no_job) {
                        lock.unlock();
                        run_claimed(claimed, 0);
                        lock.lock();
                        continue;
                    }
                    lock.unlock();
                    if (jobs_.pause)
                        jobs_.pause(0);
                    lock.lock();
                    if (state(index) != job_state::waiting && state(index) != job_state::running)
                        continue;
                    awaited_ = index;
                    finished_.wait_for(lock, poll_interval);
                    awaited_ = no_job;
                }
                if (state(index) == job_state::failed)
                    error = errors_[slot(index)];
            }
            if (stopping) {
                give_up(index);
                jobs_.stopped();
                return;  // stopped() throws; reached only if it does not
            }
            if (error) {
                give_up(index + 1);
                std::rethrow_exception(error);
            }
            try {
                jobs_.take(index);
            } catch (...) {
                give_up(index + 1);
                throw;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                state(index) = job_state::waiting;
                taken_ = index + 1;
            }
            room_.notify_all();
        }
        stop_and_join();
    }

private:
    static std::size_t slot(std::size_t index) { return index % JOB_WINDOW; }
    job_state& state(std::size_t index) { return states_[slot(index)]; }

    void work(unsigned worker)
    {
        run_jobs(worker);
        if (jobs_.idle)
            jobs_.idle(worker);
    }

    void run_jobs(unsigned worker)
    {
        for (;;) {
            if (stop_.load(std::memory_order_relaxed))
                return;
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= count_)
                return;
            {
                // The job before it in its slot must have been taken. That one
                // is running or done, never waiting for room, so this ends.
                std::unique_lock<std::mutex> lock(mutex_);
                const auto has_room = [&] {
                    return index < taken_ + JOB_WINDOW || stop_.load(std::memory_order_relaxed);
                };
                if (!has_room()) {
                    lock.unlock();
                    if (jobs_.idle)
                        jobs_.idle(worker);
                    lock.lock();
                    room_.wait(lock, has_room);
                }
                if (stop_.load(std::memory_order_relaxed))
                    return;
                state(index) = job_state::running;
            }
            run_claimed(index, worker);
        }
    }

    // Claims the next job for the taking thread, where it has room now and
    // the run goes on, and marks it running; no_job otherwise. Called with
    // the lock held.
    std::size_t claim_with_room()
    {
        if (stop_.load(std::memory_order_relaxed))
            return no_job;
        const std::size_t limit = std::min(count_, taken_ + JOB_WINDOW);
        std::size_t index = next_.load(std::memory_order_relaxed);
        while (index < limit)
            if (next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) {
                state(index) = job_state::running;
                return index;
            }
        return no_job;
    }

    // Runs a job already marked running, and records how it ended.
    void run_claimed(std::size_t index, unsigned worker)
    {
        job_state outcome = job_state::done;
        std::exception_ptr error;
        try {
            jobs_.run(index, worker);
        } catch (...) {
            error = std::current_exception();
            outcome = job_state::failed;
            // Jobs are taken in order, so every job before this one is
            // already running somewhere and will finish; none after it
            // is needed.
            stop_.store(true, std::memory_order_relaxed);
        }
        bool awaited = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            state(index) = outcome;
            errors_[slot(index)] = error;
            awaited = index == awaited_;
        }
        // Only the job the taking thread waits for wakes it: one wake-up
        // per wait, not one per job.
        if (awaited)
            finished_.notify_one();
        if (outcome == job_state::failed)
            room_.notify_all();  // others waiting for room see the stop
    }

    // Stops the run and undoes every job from `first` on that was started.
    void give_up(std::size_t first)
    {
        stop_and_join();
        // Only jobs within a window of the first job not taken can have
        // started; past them, a slot belongs to an earlier job.
        const std::size_t claimed = std::min({next_.load(), count_, taken_ + JOB_WINDOW});
        for (std::size_t index = first; index < claimed; ++index)
            if (state(index) != job_state::waiting)
                jobs_.undo(index);
    }

    void stop_and_join()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true, std::memory_order_relaxed);
        }
        room_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

    const ordered_jobs& jobs_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable finished_;  // the awaited job is done
    std::condition_variable room_;      // a job was taken, or the run stops
    static constexpr std::size_t no_job = static_cast<std::size_t>(-1);
    std::size_t awaited_ = no_job;  // the job the taking thread waits for
    std::size_t taken_ = 0;         // jobs taken so far
    std::vector<job_state> states_;
    std::vector<std::exception_ptr> errors_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

void run_in_order(std::size_t count, unsigned threads, const ordered_jobs& jobs)
{
    if (threads <= 1 || count <= 1) {
        for (std::size_t index = 0; index < count; ++index) {
            if (jobs.stop_requested && jobs.stop_requested())
                jobs.stopped();
            jobs.run(index, 0);
            if (jobs.stop_requested && jobs.stop_requested()) {
                jobs.undo(index);
                jobs.stopped();
            }
            jobs.take(index);
        }
        return;
    }
    pool workers(count, jobs);
    workers.start(threads);
    workers.take_all();
}
