// worker_thread.h: a worker thread with a small stack of its own, joined
// when it goes, and the signal mask that leaves signals from outside to the
// thread that starts the workers.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#ifdef _WIN32
#include <thread>
#else
#include <csignal>
#include <pthread.h>
#endif

#ifndef _WIN32
// While it lives, the calling thread blocks every signal sent from outside
// (those a thread's own fault or write raises stay open, as they must), and
// a thread started meanwhile is born with that mask. The workers so leave a
// signal sent to the process, such as a stop, to the calling thread: its
// handler runs there before that thread takes another result, never late on
// a worker still waiting for a processor when the run has ended.
class outside_signals_blocked {
public:
    outside_signals_blocked()
    {
        sigset_t outside;
        sigfillset(&outside);
        for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ})
            sigdelset(&outside, own);
        blocked_ = pthread_sigmask(SIG_BLOCK, &outside, &before_) == 0;
    }
    ~outside_signals_blocked()
    {
        if (blocked_)
            pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    outside_signals_blocked(const outside_signals_blocked&) = delete;
    outside_signals_blocked& operator=(const outside_signals_blocked&) = delete;

private:
    sigset_t before_;
    bool blocked_;
};
#endif

// A worker's stack. Nothing recursive runs on a worker: an entry's deepest
// call is a write under the inflater and the pool, a few KiB of frames. The
// system's default (8 MiB of address space on Linux) made a limit on it
// such as `ulimit -v` that fits one thread refuse a second. The sanitizers'
// frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{4} << 20;
#else
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{256} << 10;
#endif

// What a run keeps to spare beyond the memory it has for its threads and
// their buffers up front: enough for everything its entries ask for as they
// go (names, results, the allocator's own growth by 1 MiB at a time), so
// that a limit on memory (ulimit -v) that one thread fits in is never met
// by a thread more. A thread, or a stream's helpers, are had only where this
// is left after them.
constexpr std::size_t MEMORY_TO_SPARE = std::size_t{2} << 20;
// Whether MEMORY_TO_SPARE can be had now, and `beyond` more (the stacks of
// threads not yet started); it is given back at once.
bool memory_to_spare(std::size_t beyond = 0);

// Gives the pages wholly inside the `size` bytes at `memory` back to the
// system, which reads them as zeros afterwards: memory soon freed, given
// back a part on each of several threads, where one thread freeing it all
// frees page after page (18 ms for the 115 MiB of 15 processors' chunks).
// Nothing where the system has no such call.
void give_back_pages(void* memory, std::size_t size);

// A worker's stack, had before its thread starts, so that a thread started
// later, when there is work for it, takes no memory the run did not have up
// front. Throws std::system_error where it cannot be had. On Windows the
// system's own, had with the thread: this holds nothing.
class thread_stack {
public:
    thread_stack();
    ~thread_stack();
    thread_stack(thread_stack&& other) noexcept;
    thread_stack& operator=(thread_stack&& other) = delete;
    thread_stack(const thread_stack&) = delete;
    thread_stack& operator=(const thread_stack&) = delete;

#ifndef _WIN32
    // Where a thread runs on it: above its guard page.
    void* base() const { return static_cast<unsigned char*>(memory_) + guard_; }

private:
    void* memory_ = nullptr;
    std::size_t guard_ = 0;
#endif
};

// One worker thread, joined when it goes. Throws std::system_error when no
// thread can be had (its stack among them).
class worker_thread {
public:
    explicit worker_thread(std::function<void()> body) : worker_thread(std::move(body), thread_stack()) {}
    worker_thread(std::function<void()> body, thread_stack stack);
    ~worker_thread();
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

private:
#ifdef _WIN32
    std::thread thread_;
#else
    static void* start(void* body);
    thread_stack stack_;  // unmapped once the thread is joined
    pthread_t thread_;
#endif
};
