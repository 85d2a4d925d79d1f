// worker_thread.cpp: starting a worker on a stack of its own, and joining it.
#include "worker_thread.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

worker_thread::worker_thread(std::function<void()> body)
{
#ifdef _WIN32
    thread_ = std::thread(std::move(body));
#else
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // The stack is this object's, not the C library's: a thread on a stack
    // of the library's own hands the stack's pages back as it ends
    // (madvise), and each such call stops every processor the run's other
    // threads are on to flush its view of memory, about a millisecond in a
    // virtual machine; a run of 15 threads over one entry of 35 ms spent a
    // third of its processor time so. This one is unmapped once its thread
    // is joined. The lowest page stays unreadable, as the library's guard
    // page does; the library keeps the thread's own variables at the top.
    const long page = sysconf(_SC_PAGESIZE);
    guard_ = page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    void* const stack = mmap(nullptr, guard_ + WORKER_STACK_SIZE, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        throw std::system_error(EAGAIN, std::generic_category(), "cannot start a worker");
    stack_ = stack;
    pthread_attr_t attributes;
    int error = mprotect(stack_, guard_, PROT_NONE) == 0 ? 0 : errno;
    if (error == 0)
        error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstack(&attributes, static_cast<unsigned char*>(stack_) + guard_, WORKER_STACK_SIZE);
        if (error == 0)
            error = pthread_create(&thread_, &attributes, &worker_thread::start, owned.get());
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        munmap(stack_, guard_ + WORKER_STACK_SIZE);
        throw std::system_error(error, std::generic_category(), "cannot start a worker");
    }
    owned.release();  // the thread owns it now
#endif
}

worker_thread::~worker_thread()
{
#ifdef _WIN32
    thread_.join();
#else
    pthread_join(thread_, nullptr);
    munmap(stack_, guard_ + WORKER_STACK_SIZE);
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
