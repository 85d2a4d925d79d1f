// worker_thread.cpp: starting a worker with its own stack size, and joining it.
#include "worker_thread.h"

#include <cstddef>
#include <memory>
#include <system_error>

namespace {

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

}  // namespace

worker_thread::worker_thread(std::function<void()> body)
{
#ifdef _WIN32
    thread_ = std::thread(std::move(body));
#else
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
        if (error == 0)
            error = pthread_create(&thread_, &attributes, &worker_thread::start, owned.get());
        pthread_attr_destroy(&attributes);
    }
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start a worker");
    owned.release();  // the thread owns it now
#endif
}

worker_thread::~worker_thread()
{
#ifdef _WIN32
    thread_.join();
#else
    pthread_join(thread_, nullptr);
#endif
}

#ifndef _WIN32
void* worker_thread::start(void* body)
{
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}
#endif
