// signals.cpp: the stop signals' handlers, and ending a run by its signal.
#include "signals.h"

#include "platform.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define BRESK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRESK_THREAD_SANITIZER 1
#endif
#endif

stop_flag& run_stop_flag()
{
    static stop_flag flag;
    return flag;
}

#ifdef _WIN32

namespace {

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    run_stop_flag().request(SIGINT);
    return TRUE;
}

}  // namespace

void install_signal_handlers()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void end_by_stop_signal()
{
    // What a console program killed by Ctrl-C ends with.
    ExitProcess(static_cast<UINT>(0xC000013A));
}

#else

namespace {

extern "C" void on_stop_signal(int number)
{
    run_stop_flag().request(number);
    wake_stop_waits();
}

}  // namespace

void install_signal_handlers()
{
#ifdef BRESK_THREAD_SANITIZER
    // ThreadSanitizer keeps a signal that comes between its intercepted calls
    // for the next one, in per-thread state that GCC 12's runtime makes at
    // the thread's first wait (for the taking thread, often its first wait
    // for a slow entry). A signal that comes while that state is being made
    // is kept in a copy that is then dropped, and the stop is lost. Signal 0
    // sent to this thread has the state made now, before any handler is
    // installed or any other thread started; the threads started later never
    // take a stop, as the workers block it.
    pthread_kill(pthread_self(), 0);
#endif
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);

    // Without it the stop's waits would wait on: see wake_stop_waits().
    open_stop_pipe();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a call that a stop interrupts ends, and its caller sees
    // the stop, instead of waiting on where it was.
    action.sa_flags = 0;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
}

void end_by_stop_signal()
{
    const int number = run_stop_flag().signal_number();
    std::signal(number, SIG_DFL);
    // The signal may be blocked in this thread, as it is in a process
    // started with it blocked: it must reach its default action now.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    std::raise(number);
    _exit(128 + number);
}

#endif
