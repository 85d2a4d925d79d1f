// worker_pool.h: numbered jobs run on several threads, their results taken
// strictly in order on the calling thread, so that what it does with them,
// and which failure ends the run, is what one thread would give.
#pragma once

#include "stop_flag.h"

#include <cstddef>
#include <exception>
#include <algorithm>
#include <functional>
#include <vector>

// At most this many jobs are running or done and not yet taken at once, so
// per-job state fits a ring of this many slots, job i in slot i % JOB_WINDOW.
constexpr std::size_t JOB_WINDOW = 4096;

// The processors this process may run on (its CPU affinity), at least 1.
unsigned available_processors();

enum class job_end {
    done,       // the job's work stands until it is taken or undone
    abandoned,  // `stop` said so; the job left nothing behind
};

// What a run of jobs does besides running them, each null for nothing.
struct job_hooks {
    // Called on the calling thread now and then: every slice of its waits
    // (a tenth of a second) and between the steps of the jobs it runs
    // itself, so that it can show progress during one long job.
    std::function<void()> tick;
    // Whether job `index` may run only in its turn: it is claimed once every
    // job before it is taken, so that no earlier job's retry can undo and
    // run it again, as what it did cannot be undone (a FIFO written to).
    std::function<bool(std::size_t index)> in_turn_only;
    // Whether a job's failure may be tried again alone; null: every one may.
    // One that a second try could not meet as a first one would (a FIFO
    // written part-way) is final at once, as on one thread.
    std::function<bool(const std::exception_ptr& failure)> may_retry;
    // Called on the thread that ran a job once its end is recorded, outside
    // any job: housekeeping that should not wait for the taking thread. A
    // throw is ignored.
    std::function<void()> between_jobs;
};

struct ordered_jobs : job_hooks {
    // Runs job `index` on thread `worker` (0 .. threads-1, 0 being the
    // calling thread). It asks `stop` before it starts and between steps of
    // its work. A failure is an exception; the job leaves nothing behind.
    std::function<job_end(std::size_t index, unsigned worker, const stop_check& stop)> run;
    // Called on the calling thread for each done job in order, once every
    // job before it was taken: between jobs, or between the steps of a later
    // job that the calling thread runs itself (from within its `stop`), so
    // that no finished result waits for a long job. A throw is a final
    // failure of that job, which takes back its own work first: every later
    // job is undone.
    std::function<void(std::size_t index)> take;
    // Takes back what a done job did, for one that will not be taken (the
    // run stopped, or a job before it failed and is tried again). Must not throw.
    std::function<void(std::size_t index)> undo;
};

// The same jobs, each with a result that the pool keeps from its run until
// it is taken or undone, made afresh for every run of the job.
template <class Result>
struct jobs_with_results : job_hooks {
    std::function<job_end(std::size_t index, unsigned worker, const stop_check& stop, Result& result)> run;
    std::function<void(std::size_t index, Result& result)> take;
    std::function<void(std::size_t index, Result& result)> undo;
};

enum class pool_end { complete, stopped };

// Runs `count` jobs on up to `threads` threads, the calling thread among
// them; 1 runs them all on the calling thread, in order.
//
// A failed job is final only when it fails alone (or `may_retry` says it
// is): if other jobs ran beside it, every later job is undone once the
// running ones are over, and the job is run again with nothing else running. If it then succeeds, the run goes
// on; if not, its exception is thrown. So a full disk or memory that cannot
// be had gives the one-thread run's first failure.
//
// `stop`, once set, makes every job give up at its next step and no job
// start. What one thread would keep stands: the results taken so far, and
// every job done by then, in order, up to the first that is not (they are
// taken now); every later done job is undone, and the run ends `stopped`. Threads that cannot be started are done without;
// no thread outlives the call. On POSIX systems the workers block the
// signals sent from outside, so that a stop's handler runs on the calling
// thread.
pool_end run_in_order(std::size_t count, unsigned threads, const ordered_jobs& jobs, const stop_flag& stop);

// As above, with each job's result kept in a ring of JOB_WINDOW slots.
template <class Result>
pool_end run_in_order(std::size_t count, unsigned threads, const jobs_with_results<Result>& jobs,
                      const stop_flag& stop)
{
    std::vector<Result> results(std::min(count, JOB_WINDOW));
    const auto result_of = [&results](std::size_t index) -> Result& { return results[index % JOB_WINDOW]; };
    ordered_jobs plain;
    static_cast<job_hooks&>(plain) = jobs;
    plain.run = [&](std::size_t index, unsigned worker, const stop_check& stop_job) {
        Result& result = result_of(index);
        result = Result();
        return jobs.run(index, worker, stop_job, result);
    };
    plain.take = [&](std::size_t index) { jobs.take(index, result_of(index)); };
    plain.undo = [&](std::size_t index) { jobs.undo(index, result_of(index)); };
    return run_in_order(count, threads, plain, stop);
}
