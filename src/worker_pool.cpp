// worker_pool.cpp: the threads, the jobs they claim in order, the in-order
// taking of their results, and the rerun of a failed job alone.
#include "worker_pool.h"

#include "worker_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

// Every job a thread claims ends in one of the last three states, which the
// taking thread waits for by name; nothing claims a job without running it.
enum class job_state : unsigned char { unclaimed, running, done, abandoned, failed };

constexpr std::size_t no_job = std::numeric_limits<std::size_t>::max();

// How long the taking thread waits before it looks at the stop again.
constexpr std::chrono::milliseconds wait_slice{100};

// Job `index` lives in slot index % JOB_WINDOW: it is claimed only once the
// job JOB_WINDOW places before it was taken, so what is kept per job does not
// grow with the number of jobs. All state is guarded by one mutex; a job runs
// without it.
class pool {
public:
    pool(std::size_t count, const ordered_jobs& jobs, const stop_flag& stop)
        : jobs_(jobs), stop_(stop), count_(count), states_(std::min(count, JOB_WINDOW), job_state::unclaimed),
          errors_(states_.size()), done_after_stop_(states_.size(), false)
    {
    }

    // Left by a throw: whatever still runs gives up at its next step.
    ~pool()
    {
        abandon_from_.store(0, std::memory_order_relaxed);
        finish();
    }
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    // The calling thread is worker 0, so `threads` threads in all do the work.
    void start(unsigned threads)
    {
#ifndef _WIN32
        const outside_signals_blocked workers_leave_signals_to_this_thread;
#endif
        // No more threads to be had, or memory to keep them: the ones
        // running do the work. Room is had first, so that a thread once
        // started is always kept, and joined.
        try {
            threads_.reserve(threads - 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (unsigned worker = 1; worker < threads; ++worker) {
            try {
                threads_.push_back(std::make_unique<worker_thread>([this, worker] { work(worker); }));
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    }

    pool_end take_all()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (taken_ < count_) {
            const std::size_t index = taken_;
            if (take_failure_)
                fail_taken(lock);
            if (stop_.requested())
                return stop_from(lock);
            switch (state(index)) {
            case job_state::unclaimed:
                // Nobody has claimed it yet: every other thread is busy, or
                // there are none. Jobs are claimed in order, so it is next.
                run_job(claim(), 0, lock);
                break;
            case job_state::running:
                // Rather than wait, run the next job that has room. Between
                // its steps this thread takes what the others finish before
                // it, so that no finished result waits for a long job.
                if (can_claim()) {
                    run_job(claim(), 0, lock);
                    break;
                }
                // A stop's handler cannot notify: the wait looks at the flag
                // every slice.
                if (!settled_.wait_for(lock, wait_slice,
                                       [&] { return state(index) != job_state::running || stop_.requested(); }))
                    tick(lock);
                break;
            case job_state::done:
                take(index, lock);
                break;
            case job_state::abandoned:
                // Only a stop abandons a job that is still needed.
                return stop_from(lock);
            case job_state::failed:
                if (!rerun_alone(index, lock))
                    return stop_from(lock);
                break;
            }
        }
        lock.unlock();
        finish();
        return pool_end::complete;
    }

private:
    static std::size_t slot(std::size_t index) { return index % JOB_WINDOW; }
    job_state& state(std::size_t index) { return states_[slot(index)]; }

    // A progress line that cannot be drawn is no reason to end the run.
    void tick_now() noexcept
    {
        if (!jobs_.tick)
            return;
        try {
            jobs_.tick();
        } catch (...) {
        }
    }

    // Calls the tick without the lock, which the waiting thread holds.
    void tick(std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        tick_now();
        lock.lock();
    }

    // With the lock held.
    bool can_claim() const
    {
        return !over_ && !halted_ && !stop_.requested() && next_ < count_ && next_ < taken_ + JOB_WINDOW &&
               (next_ == taken_ || !jobs_.in_turn_only || !jobs_.in_turn_only(next_));
    }

    // Claims the next job in order and marks it running. With the lock held.
    std::size_t claim()
    {
        const std::size_t index = next_++;
        state(index) = job_state::running;
        ++running_;
        return index;
    }

    void work(unsigned worker)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_workers_;
            claimable_.wait(lock, [&] { return over_ || can_claim(); });
            --idle_workers_;
            if (over_)
                return;
            run_job(claim(), worker, lock);
        }
    }

    // Runs a claimed job without the lock and records how it ended.
    void run_job(std::size_t index, unsigned worker, std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        job_state end = job_state::done;
        bool late = false;
        std::exception_ptr error;
        try {
            const stop_check stop = [this, index, worker] {
                // The calling thread's own jobs take what is finished before
                // them, and tick, between their steps.
                if (worker == 0) {
                    take_finished_before(index);
                    tick_now();
                }
                return stop_.requested() || index >= abandon_from_.load(std::memory_order_relaxed);
            };
            if (jobs_.run(index, worker, stop) == job_end::abandoned)
                end = job_state::abandoned;
            // A job that ends after a stop was asked is not kept by it, as
            // one thread, which looks at the stop before it takes a job,
            // keeps none; asked at once, before the lock is had again.
            late = end == job_state::done && stop_.requested();
        } catch (...) {
            error = std::current_exception();
            end = job_state::failed;
        }
        lock.lock();
        state(index) = end;
        errors_[slot(index)] = error;
        done_after_stop_[slot(index)] = late;
        --running_;
        if (end == job_state::failed) {
            // Until it is decided, no later job is needed: none starts, and
            // the running ones give up at their next step. Every earlier one
            // is claimed already and runs to its end.
            halted_ = true;
            if (index + 1 < abandon_from_.load(std::memory_order_relaxed))
                abandon_from_.store(index + 1, std::memory_order_relaxed);
        }
        settled_.notify_one();  // only the taking thread waits on it
        if (jobs_.between_jobs) {
            lock.unlock();
            between_jobs_now();
            lock.lock();
        }
    }

    // Housekeeping is no reason to end the run.
    void between_jobs_now() noexcept
    {
        try {
            jobs_.between_jobs();
        } catch (...) {
        }
    }

    // Takes the done job `index`, the next in order. With the lock held.
    void take(std::size_t index, std::unique_lock<std::mutex>& lock)
    {
        if (const std::exception_ptr failure = take_only(index, lock)) {
            take_failure_ = failure;
            fail_taken(lock);
        }
    }

    // The same, a failure given back instead of thrown: the job stays done
    // and not taken.
    std::exception_ptr take_only(std::size_t index, std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        try {
            jobs_.take(index);
        } catch (...) {
            lock.lock();
            return std::current_exception();
        }
        lock.lock();
        state(index) = job_state::unclaimed;
        ++taken_;
        // A job past the window may wait for this slot.
        if (idle_workers_ != 0 && can_claim())
            claimable_.notify_all();
        return nullptr;
    }

    // Taking the next job failed (take_failure_). Taking is done alone, in
    // order, so the failure is the one a single thread would meet: no
    // rerun. Every later job is undone and the failure thrown.
    [[noreturn]] void fail_taken(std::unique_lock<std::mutex>& lock)
    {
        const std::exception_ptr failure = take_failure_;
        quiesce_from(taken_ + 1, lock);
        lock.unlock();
        finish();
        std::rethrow_exception(failure);
    }

    // From a step of the calling thread's own job `running`: takes every job
    // before it that is done, in order, as the calling thread would between
    // jobs. A failure is kept for take_all, and makes `running` and every
    // job after the failed one give up. Without the lock.
    void take_finished_before(std::size_t running) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (taken_ < running && !take_failure_ && !stop_.requested() && state(taken_) == job_state::done) {
            const std::size_t index = taken_;
            if (const std::exception_ptr failure = take_only(index, lock)) {
                take_failure_ = failure;
                halted_ = true;
                abandon_from_.store(index + 1, std::memory_order_relaxed);
            }
        }
    }

    // Makes every job from `first` on give up, waits until no job runs, then
    // undoes every done job from `first` on and marks them all unclaimed.
    // With the lock held.
    void quiesce_from(std::size_t first, std::unique_lock<std::mutex>& lock)
    {
        halted_ = true;
        if (first < abandon_from_.load(std::memory_order_relaxed))
            abandon_from_.store(first, std::memory_order_relaxed);
        settled_.wait(lock, [&] { return running_ == 0; });
        for (std::size_t index = first; index < next_; ++index) {
            if (state(index) == job_state::done) {
                lock.unlock();
                jobs_.undo(index);
                lock.lock();
            }
            state(index) = job_state::unclaimed;
            errors_[slot(index)] = nullptr;
        }
        next_ = first;
    }

    // Job `failed` failed. Where other jobs ran beside it, they are undone
    // and it runs again alone. Returns true when the run goes on (the job is
    // done), false when a stop came meanwhile; throws its final failure.
    bool rerun_alone(std::size_t failed, std::unique_lock<std::mutex>& lock)
    {
        const bool retry = !jobs_.may_retry || jobs_.may_retry(errors_[slot(failed)]);
        if (!threads_.empty() && retry) {
            quiesce_from(failed, lock);
            abandon_from_.store(no_job, std::memory_order_relaxed);
            if (stop_.requested())
                return false;
            run_job(claim(), 0, lock);
        }
        if (state(failed) == job_state::done) {
            halted_ = false;
            if (idle_workers_ != 0)
                claimable_.notify_all();
            return true;
        }
        if (state(failed) == job_state::abandoned)
            return false;
        const std::exception_ptr error = errors_[slot(failed)];
        quiesce_from(failed + 1, lock);
        lock.unlock();
        finish();
        std::rethrow_exception(error);
    }

    // The run stops: no job starts and the running ones give up. What one
    // thread would keep is kept: every job done before the stop, in order,
    // up to the first that was not, whichever thread finished it; every
    // done job after that is undone, also one that ended after the stop.
    pool_end stop_from(std::unique_lock<std::mutex>& lock)
    {
        halted_ = true;
        settled_.wait(lock, [&] { return running_ == 0; });
        while (taken_ < next_ && state(taken_) == job_state::done && !done_after_stop_[slot(taken_)])
            take(taken_, lock);
        quiesce_from(taken_, lock);
        lock.unlock();
        finish();
        return pool_end::stopped;
    }

    // Ends the workers and joins them. Without the lock.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            over_ = true;
        }
        claimable_.notify_all();
        threads_.clear();  // joins them
    }

    const ordered_jobs& jobs_;
    const stop_flag& stop_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable claimable_;  // workers: a job may be claimed, or the run is over
    std::condition_variable settled_;    // the taking thread: a job ended
    std::vector<job_state> states_;
    std::vector<std::exception_ptr> errors_;
    std::vector<bool> done_after_stop_;  // the job ended done, but after a stop was asked
    std::size_t next_ = 0;          // the next job to claim
    std::size_t taken_ = 0;         // jobs taken so far
    std::size_t running_ = 0;       // jobs claimed and not yet ended
    unsigned idle_workers_ = 0;     // workers waiting to claim
    bool halted_ = false;           // a failure is being decided: no job is claimed
    bool over_ = false;             // the workers end
    std::exception_ptr take_failure_;  // taking job taken_ failed: final
    // Jobs from here on give up: a job before them failed.
    std::atomic<std::size_t> abandon_from_{no_job};
    std::vector<std::unique_ptr<worker_thread>> threads_;
};

}  // namespace

pool_end run_in_order(std::size_t count, unsigned threads, const ordered_jobs& jobs, const stop_flag& stop)
{
    pool workers(count, jobs, stop);
    workers.start(std::max(1u, threads));
    return workers.take_all();
}
