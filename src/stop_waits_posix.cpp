// stop_waits_posix.cpp: the stop pipe that a stop signal's handler writes
// to, and the wait for a descriptor to take a write that it ends.
#ifndef _WIN32
#include "platform.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The stop pipe's ends; -1 until it is open. Written once, before any
// handler or thread that uses them exists.
int stop_pipe_read = -1;
int stop_pipe_write = -1;
// Set by the handler too, so that a stop is seen where the pipe could not
// be had, and without a call.
std::atomic<bool> stop_woken{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

bool open_stop_pipe()
{
    if (stop_pipe_read >= 0)
        return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    stop_pipe_read = ends[0];
    stop_pipe_write = ends[1];
    return true;
}

void wake_stop_waits() noexcept
{
    stop_woken.store(true, std::memory_order_relaxed);
    if (stop_pipe_write < 0)
        return;
    const int saved = errno;  // a handler must leave errno as it found it
    const char byte = 1;
    // Non-blocking: a pipe already full is woken already.
    (void)!write(stop_pipe_write, &byte, 1);
    errno = saved;
}

bool stop_waits_woken()
{
    return stop_woken.load(std::memory_order_relaxed);
}

wait_end wait_to_write(int descriptor, int milliseconds)
{
    pollfd waits[2] = {{stop_pipe_read, POLLIN, 0}, {descriptor, POLLOUT, 0}};
    const nfds_t count = descriptor >= 0 ? 2 : 1;
    const int ready = poll(waits, count, milliseconds);
    if (ready < 0)
        return errno == EINTR && stop_waits_woken() ? wait_end::woken : wait_end::timed_out;
    if ((waits[0].revents & POLLIN) != 0)
        return wait_end::woken;
    // A reader that went shows as POLLERR: the write then says why.
    return ready == 0 ? wait_end::timed_out : wait_end::ready;
}

#endif
