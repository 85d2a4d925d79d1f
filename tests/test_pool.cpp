// The pool alone, in process: jobs that fail or stop at chosen points, with
// random yields to shake the timing, run thousands of times. Every run must
// end (a watchdog aborts one that hangs), take results strictly in order,
// undo every done job it does not take, and end with what one thread gives.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace {

#ifdef BRESK_SANITIZED_TESTS
constexpr int rounds = 300;  // the sanitizers slow every lock tenfold
#else
constexpr int rounds = 2000;
#endif

constexpr std::size_t none = static_cast<std::size_t>(-1);

// Ends the test process when a run does not end within a minute: a hung
// pool cannot be joined, so there is nothing else to do.
class watchdog {
public:
    watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!ended_.wait_for(lock, std::chrono::minutes(1), [this] { return done_; })) {
                  std::fprintf(stderr, "the pool hangs\n");
                  std::abort();
              }
          })
    {
    }
    ~watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// What a run did, as the jobs' callers saw it.
struct run_outcome {
    std::vector<std::size_t> taken;
    std::set<std::size_t> left_behind;  // done, neither taken nor undone
    std::string failure;
    bool stopped = false;
    bool taken_twice_or_out_of_order = false;
};

// A disk that fills: a job writes its bytes in steps and fails when they no
// longer fit, taking back what it wrote; undo frees a done job's bytes.
struct shared_disk {
    std::atomic<long> free_bytes;
    explicit shared_disk(long size) : free_bytes(size) {}
    bool put(long bytes)
    {
        long now = free_bytes.load();
        do {
            if (now < bytes)
                return false;
        } while (!free_bytes.compare_exchange_weak(now, now - bytes));
        return true;
    }
};

struct scenario {
    std::size_t count = 0;
    unsigned threads = 1;
    std::size_t fail_at = none;      // fails whenever it runs
    std::size_t stop_at = none;      // asks the run to stop half-way through its steps
    std::size_t crowded_at = none;   // fails while any other job runs beside it
    std::size_t take_fails_at = none;  // taking its result fails
    shared_disk* disk = nullptr;     // each job writes 1000 + 37 * (index % 11) bytes to it
    unsigned seed = 0;
};

run_outcome run(const scenario& s)
{
    stop_flag stop;
    run_outcome outcome;
    std::mutex mutex;
    std::set<std::size_t> done;
    std::atomic<int> running{0};

    ordered_jobs jobs;
    jobs.run = [&](std::size_t index, unsigned, const stop_check& stop_job) {
        std::minstd_rand random(s.seed * 7919u + static_cast<unsigned>(index));
        ++running;
        struct leaving {
            std::atomic<int>& running;
            ~leaving() { --running; }
        } leave{running};
        const long bytes = 1000 + 37 * static_cast<long>(index % 11);
        long written = 0;
        const int steps = 1 + static_cast<int>(random() % 4);
        for (int step = 0; step < steps; ++step) {
            if (random() % 3 == 0)
                std::this_thread::yield();
            if (index == s.stop_at && step == steps / 2)
                stop.request(2);
            if (stop_job()) {
                if (s.disk != nullptr)
                    s.disk->free_bytes += written;
                return job_end::abandoned;
            }
            if (index == s.crowded_at && running.load() > 1)
                throw std::runtime_error("crowded " + std::to_string(index));
            if (s.disk != nullptr) {
                const long piece = bytes / steps + (step == steps - 1 ? bytes % steps : 0);
                if (!s.disk->put(piece)) {
                    s.disk->free_bytes += written;
                    throw std::runtime_error("disk full at " + std::to_string(index));
                }
                written += piece;
            }
        }
        if (index == s.fail_at)
            throw std::runtime_error("failed " + std::to_string(index));
        const std::lock_guard<std::mutex> lock(mutex);
        done.insert(index);
        return job_end::done;
    };
    jobs.take = [&](std::size_t index) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (index != outcome.taken.size() || done.count(index) == 0)
            outcome.taken_twice_or_out_of_order = true;
        done.erase(index);
        if (index == s.take_fails_at)
            throw std::runtime_error("take failed " + std::to_string(index));
        outcome.taken.push_back(index);
    };
    jobs.undo = [&](std::size_t index) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (done.erase(index) == 0)
            outcome.taken_twice_or_out_of_order = true;  // undone twice, or never done
        if (s.disk != nullptr)
            s.disk->free_bytes += 1000 + 37 * static_cast<long>(index % 11);
    };
    try {
        outcome.stopped = run_in_order(s.count, s.threads, jobs, stop) == pool_end::stopped;
    } catch (const std::runtime_error& error) {
        outcome.failure = error.what();
    }
    outcome.left_behind = done;
    return outcome;
}

std::vector<std::size_t> first(std::size_t count)
{
    std::vector<std::size_t> indices(count);
    for (std::size_t i = 0; i < count; ++i)
        indices[i] = i;
    return indices;
}

// A run whose takes and undos are recorded, beside what its jobs record as
// done, all under one mutex that the jobs share.
struct recorded_run {
    std::mutex mutex;
    std::vector<std::size_t> taken;
    std::set<std::size_t> done;
    std::set<std::size_t> undone;

    // Runs `jobs` (their take and undo are these records') under the watchdog.
    pool_end run(ordered_jobs jobs, std::size_t count, unsigned threads, const stop_flag& stop)
    {
        jobs.take = [this](std::size_t index) {
            const std::lock_guard<std::mutex> lock(mutex);
            taken.push_back(index);
        };
        jobs.undo = [this](std::size_t index) {
            const std::lock_guard<std::mutex> lock(mutex);
            undone.insert(index);
        };
        const watchdog guard;
        return run_in_order(count, threads, jobs, stop);
    }
};

}  // namespace

TEST(Pool, FailuresAndStopsAtEveryPointEndWithWhatOneThreadGives)
{
    std::mt19937 random(2026);
    for (int round = 0; round < rounds; ++round) {
        scenario s;
        s.count = 1 + static_cast<std::size_t>(random() % (round % 10 == 0 ? 5000 : 300));
        s.threads = 1 + static_cast<unsigned>(random() % 8);
        s.seed = static_cast<unsigned>(round);
        const auto kind = static_cast<unsigned>(random() % 5);
        const std::size_t at = static_cast<std::size_t>(random()) % s.count;
        if (kind == 1)
            s.fail_at = at;
        else if (kind == 2)
            s.stop_at = at;
        else if (kind == 3)
            s.crowded_at = at;
        else if (kind == 4)
            s.take_fails_at = at;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(s.count) + " jobs on " +
                     std::to_string(s.threads) + " threads, kind " + std::to_string(kind) + " at " +
                     std::to_string(at));
        run_outcome outcome;
        {
            const watchdog guard;
            outcome = run(s);
        }
        EXPECT_FALSE(outcome.taken_twice_or_out_of_order);
        EXPECT_TRUE(outcome.left_behind.empty()) << outcome.left_behind.size() << " done jobs left behind";
        switch (kind) {
        case 1:
            EXPECT_EQ(outcome.failure, "failed " + std::to_string(at));
            EXPECT_EQ(outcome.taken, first(at));
            break;
        case 4:
            EXPECT_EQ(outcome.failure, "take failed " + std::to_string(at));
            EXPECT_EQ(outcome.taken, first(at));
            break;
        case 2:
            // Whatever was taken before the stop stands; the job that asked
            // and all after it are not taken.
            EXPECT_TRUE(outcome.stopped);
            EXPECT_EQ(outcome.failure, "");
            EXPECT_LE(outcome.taken.size(), at);
            EXPECT_EQ(outcome.taken, first(outcome.taken.size()));
            break;
        default:
            // A job that fails only beside others succeeds when run alone.
            EXPECT_FALSE(outcome.stopped);
            EXPECT_EQ(outcome.failure, "");
            EXPECT_EQ(outcome.taken, first(s.count));
        }
        if (::testing::Test::HasFailure())
            break;
    }
}

// The calling thread runs a later job itself rather than wait: the jobs
// the others finish before it meanwhile are taken between its steps, not
// left for after it, and a stop during it keeps every one of them, as one
// thread would. The job on the calling thread waits until they are taken,
// then asks the stop; or, taking no step meanwhile, until they are done,
// when the stop must take them. Later jobs that ran ahead are undone.
TEST(Pool, AJobOnTheTakingThreadHoldsNoFinishedResultBack)
{
    for (const bool steps : {true, false}) {
        SCOPED_TRACE(steps ? "taken between the job's steps" : "no step: taken by the stop");
        bool seen = false;
        for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
            constexpr std::size_t count = 40;
            stop_flag stop;
            recorded_run record;
            std::mutex& mutex = record.mutex;
            const std::vector<std::size_t>& taken = record.taken;
            std::set<std::size_t>& done = record.done;
            const std::set<std::size_t>& undone = record.undone;
            std::size_t long_job = none;
            bool earlier_taken_before_stop = false;
            ordered_jobs jobs;
            jobs.run = [&](std::size_t index, unsigned worker, const stop_check& stop_job) {
                bool is_long = false;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (worker == 0 && long_job == none && index > taken.size()) {
                        long_job = index;
                        is_long = true;
                    }
                }
                if (!is_long) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    const std::lock_guard<std::mutex> lock(mutex);
                    done.insert(index);
                    return job_end::done;
                }
                // Each step asks the stop check; the earlier jobs are given ten
                // seconds to be taken meanwhile, or done.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                if (!steps) {
                    for (;;) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        const std::lock_guard<std::mutex> lock(mutex);
                        std::size_t below = 0;
                        for (const std::size_t finished : done)
                            below += finished < index ? 1 : 0;
                        if (below == index || std::chrono::steady_clock::now() > deadline)
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    stop.request(2);
                }
                while (!stop_job()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (stop.requested())
                        continue;
                    earlier_taken_before_stop = taken.size() == index;
                    if (earlier_taken_before_stop || std::chrono::steady_clock::now() > deadline)
                        stop.request(2);
                }
                return job_end::abandoned;
            };
            const pool_end end = record.run(jobs, count, 3, stop);
            if (long_job == none)
                continue;  // the calling thread never ran ahead this time
            seen = true;
            SCOPED_TRACE("the calling thread ran job " + std::to_string(long_job));
            EXPECT_EQ(end, pool_end::stopped);
            if (steps) {
                EXPECT_TRUE(earlier_taken_before_stop);
            }
            EXPECT_EQ(taken, first(long_job));
            for (std::size_t index : done)
                EXPECT_TRUE(index < long_job || undone.count(index) != 0) << index << " left behind";
            for (std::size_t index : undone)
                EXPECT_GT(index, long_job) << index << " undone";
        }
        EXPECT_TRUE(seen) << "the calling thread never ran a job ahead of one still running";
    }
}

// A job that ends done only after the stop was asked is not kept by it, as
// one thread would not take it: neither it nor any job after it stands,
// however many of those finished before the stop. Job 0 ends once the stop
// is asked; job 5 asks it once jobs 1 to 4 are done.
TEST(Pool, AJobThatEndsAfterAStopIsNotKeptNorAnyAfterIt)
{
    constexpr std::size_t count = 10;
    stop_flag stop;
    recorded_run record;
    std::mutex& mutex = record.mutex;
    std::set<std::size_t>& done = record.done;
    ordered_jobs jobs;
    jobs.run = [&](std::size_t index, unsigned, const stop_check& stop_job) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto until = [&](const std::function<bool()>& ready) {
            while (!ready() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        if (index == 0)
            until([&] { return stop.requested(); });
        if (index == 5) {
            until([&] {
                const std::lock_guard<std::mutex> lock(mutex);
                return done.size() >= 4;
            });
            stop.request(2);
        }
        if (index > 5 && stop_job())
            return job_end::abandoned;
        const std::lock_guard<std::mutex> lock(mutex);
        done.insert(index);
        return job_end::done;
    };
    EXPECT_EQ(record.run(jobs, count, 3, stop), pool_end::stopped);
    EXPECT_TRUE(record.taken.empty()) << record.taken.size() << " taken";
    EXPECT_EQ(record.undone, done);
    for (std::size_t index = 0; index <= 5; ++index)
        EXPECT_EQ(done.count(index), 1u) << index;
}

// A disk that fills part-way: however many threads write at once, the run
// fails at the entry where one thread fails, keeping exactly the entries
// before it, and the bytes on the disk are theirs.
TEST(Pool, ADiskThatFillsFailsWhereOneThreadFails)
{
    constexpr long disk_size = 150000;
    shared_disk reference_disk(disk_size);
    scenario one;
    one.count = 400;
    one.disk = &reference_disk;
    const run_outcome alone = run(one);
    ASSERT_NE(alone.failure, "");
    ASSERT_GT(alone.taken.size(), 50u);
    for (const unsigned threads : {1u, 2u, 8u}) {
        for (unsigned repeat = 0; repeat < (threads == 1 ? 1u : 50u); ++repeat) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", run " + std::to_string(repeat));
            shared_disk disk(disk_size);
            scenario s = one;
            s.threads = threads;
            s.disk = &disk;
            s.seed = repeat;
            run_outcome outcome;
            {
                const watchdog guard;
                outcome = run(s);
            }
            EXPECT_EQ(outcome.failure, alone.failure);
            EXPECT_EQ(outcome.taken, alone.taken);
            EXPECT_TRUE(outcome.left_behind.empty());
            EXPECT_EQ(disk.free_bytes.load(), reference_disk.free_bytes.load());
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

#ifndef _WIN32
// A signal sent to the process is left to the calling thread: every worker
// blocks the signals sent from outside, such as the stops, and keeps open
// those its own fault or write raises; the calling thread's mask is as it
// was, during the run and after it. Each of the first jobs waits until all
// are running, so that every thread holds one.
TEST(Pool, TheWorkersLeaveSignalsSentToTheProcessToTheCallingThread)
{
    constexpr unsigned threads = 4;
    sigset_t calling_before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &calling_before), 0);
    std::mutex mutex;
    std::condition_variable all_running;
    unsigned running = 0;
    std::vector<sigset_t> masks(threads);
    std::vector<bool> seen(threads, false);
    ordered_jobs jobs;
    jobs.run = [&](std::size_t index, unsigned worker, const stop_check&) {
        std::unique_lock<std::mutex> lock(mutex);
        pthread_sigmask(SIG_BLOCK, nullptr, &masks[worker]);
        seen[worker] = true;
        if (index < threads) {
            ++running;
            all_running.notify_all();
            all_running.wait(lock, [&] { return running == threads; });
        }
        return job_end::done;
    };
    jobs.take = [](std::size_t) {};
    jobs.undo = [](std::size_t) {};
    stop_flag stop;
    {
        const watchdog guard;
        ASSERT_EQ(run_in_order(threads * 4, threads, jobs, stop), pool_end::complete);
    }
    sigset_t calling_after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &calling_after), 0);
    const struct {
        int number;
        bool from_outside;
    } signals[] = {{SIGINT, true},   {SIGTERM, true},  {SIGHUP, true},  {SIGUSR1, true},
                   {SIGSEGV, false}, {SIGBUS, false},  {SIGPIPE, false}, {SIGXFSZ, false}};
    for (const auto& signal : signals) {
        SCOPED_TRACE("signal " + std::to_string(signal.number));
        const bool blocked_before = sigismember(&calling_before, signal.number) == 1;
        EXPECT_EQ(sigismember(&calling_after, signal.number) == 1, blocked_before);
        for (unsigned worker = 0; worker < threads; ++worker) {
            SCOPED_TRACE("worker " + std::to_string(worker));
            ASSERT_TRUE(seen[worker]);
            const bool expected = worker == 0 ? blocked_before : signal.from_outside || blocked_before;
            EXPECT_EQ(sigismember(&masks[worker], signal.number) == 1, expected);
        }
    }
}
#endif

// A job that may run only in its turn starts once every job before it is
// taken, so when an earlier job fails beside others and is tried again
// alone, the later ones undone, that job is not among them: it runs once.
TEST(Pool, AJobThatMayRunOnlyInItsTurnRunsOnce)
{
    constexpr std::size_t count = 12;
    constexpr std::size_t crowded = 2;  // fails while another job runs beside it
    constexpr std::size_t in_turn = 5;
    const stop_flag never;
    for (int round = 0; round < rounds / 10; ++round) {
        const watchdog guard;
        std::atomic<int> running{0};
        std::atomic<int> runs_in_turn{0};
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> early{false};
        ordered_jobs jobs;
        jobs.run = [&](std::size_t index, unsigned, const stop_check&) {
            const int beside = running.fetch_add(1);
            if (index == in_turn) {
                ++runs_in_turn;
                early = early || taken.load() != index;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const bool crowded_out = index == crowded && (beside != 0 || running.load() > 1);
            running.fetch_sub(1);
            if (crowded_out)
                throw std::runtime_error("crowded");
            return job_end::done;
        };
        jobs.take = [&](std::size_t) { ++taken; };
        jobs.undo = [](std::size_t) {};
        jobs.in_turn_only = [](std::size_t index) { return index == in_turn; };
        EXPECT_EQ(run_in_order(count, 4, jobs, never), pool_end::complete);
        EXPECT_EQ(taken.load(), count);
        EXPECT_EQ(runs_in_turn.load(), 1);
        EXPECT_FALSE(early.load()) << "ran before every job before it was taken";
    }
}
