// worker_pool.cpp: the threads, the shared counter they take jobs from, and
// the in-order hand-over of their results.
#include "worker_pool.h"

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

// A job that finished once a stop had been asked for is not taken: it may have
// been cut short, and what follows it in order was not finished before it.
enum class job_state : unsigned char { waiting, running, done, done_after_stop, failed };

// How often the taking thread looks at stop_requested while it waits.
constexpr std::chrono::milliseconds poll_interval{50};

class pool {
public:
    pool(std::size_t count, const ordered_jobs& jobs)
        : jobs_(jobs), states_(count, job_state::waiting), errors_(count)
    {
    }

    ~pool() { stop_and_join(); }

    void start(unsigned threads)
    {
        for (unsigned worker = 0; worker < threads; ++worker) {
            try {
                threads_.emplace_back([this, worker] { work(worker); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running do the work
            }
        }
        if (threads_.empty())
            threads_.emplace_back([this] { work(0); });
    }

    void take_all()
    {
        const std::size_t count = states_.size();
        for (std::size_t index = 0; index < count; ++index) {
            std::exception_ptr error;
            bool stopping = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Jobs finished before a stop are still taken, in order, up
                // to the first that was not.
                while (states_[index] != job_state::done && states_[index] != job_state::failed) {
                    if (states_[index] == job_state::done_after_stop ||
                        (jobs_.stop_requested && jobs_.stop_requested())) {
                        stopping = true;
                        break;
                    }
                    awaited_ = index;
                    finished_.wait_for(lock, poll_interval);
                    awaited_ = no_job;
                }
                if (states_[index] == job_state::failed)
                    error = errors_[index];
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
        }
        stop_and_join();
    }

private:
    void work(unsigned worker)
    {
        for (;;) {
            if (stop_.load(std::memory_order_relaxed))
                return;
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= states_.size())
                return;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                states_[index] = job_state::running;
            }
            job_state outcome = job_state::done;
            std::exception_ptr error;
            try {
                jobs_.run(index, worker);
                if (jobs_.stop_requested && jobs_.stop_requested())
                    outcome = job_state::done_after_stop;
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
                states_[index] = outcome;
                errors_[index] = error;
                awaited = index == awaited_;
            }
            // Only the job the taking thread waits for wakes it: one wake-up
            // per wait, not one per job.
            if (awaited)
                finished_.notify_one();
        }
    }

    // Stops the run and undoes every job from `first` on that was started.
    void give_up(std::size_t first)
    {
        stop_and_join();
        for (std::size_t index = first; index < states_.size(); ++index)
            if (states_[index] != job_state::waiting)
                jobs_.undo(index);
    }

    void stop_and_join()
    {
        stop_.store(true, std::memory_order_relaxed);
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

    const ordered_jobs& jobs_;
    std::mutex mutex_;
    std::condition_variable finished_;
    static constexpr std::size_t no_job = static_cast<std::size_t>(-1);
    std::size_t awaited_ = no_job;  // the job the taking thread waits for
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
