// worker_thread.cpp: starting a worker with its own stack size, and joining it.
#include "worker_thread.h"

#include <cstddef>
#include <memory>
#include <new>
#include <system_error>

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

bool memory_to_spare(std::size_t beyond)
{
    const std::unique_ptr<unsigned char[]> spare(new (std::nothrow) unsigned char[MEMORY_TO_SPARE + beyond]);
    return spare != nullptr;
}
