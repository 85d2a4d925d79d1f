// worker_thread.cpp: starting a worker on a stack of its own, and joining it.
#include "worker_thread.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#ifndef _WIN32
namespace {

std::size_t page_size()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
}

}  // namespace
#endif

thread_stack::thread_stack()
{
#ifndef _WIN32
    // The stack is this object's, not the C library's: a thread on a stack
    // of the library's own hands the stack's pages back as it ends
    // (madvise), and each such call stops every processor the run's other
    // threads are on to flush its view of memory, about a millisecond in a
    // virtual machine; a run of 15 threads over one entry of 35 ms spent a
    // third of its processor time so. This one is unmapped once its thread
    // is joined. The lowest page stays unreadable, as the library's guard
    // page does; the library keeps the thread's own variables at the top.
    const std::size_t guard = page_size();
    void* const memory =
        mmap(nullptr, guard + WORKER_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        throw std::system_error(EAGAIN, std::generic_category(), "cannot start a worker");
    if (mprotect(memory, guard, PROT_NONE) != 0) {
        const int error = errno;
        munmap(memory, guard + WORKER_STACK_SIZE);
        throw std::system_error(error, std::generic_category(), "cannot start a worker");
    }
    memory_ = memory;
    guard_ = guard;
#endif
}

thread_stack::~thread_stack()
{
#ifndef _WIN32
    if (memory_ != nullptr)
        munmap(memory_, guard_ + WORKER_STACK_SIZE);
#endif
}

#ifndef _WIN32
thread_stack::thread_stack(thread_stack&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), guard_(other.guard_)
{
}
#else
thread_stack::thread_stack(thread_stack&&) noexcept = default;
#endif

worker_thread::worker_thread(std::function<void()> body, thread_stack stack)
#ifndef _WIN32
    : stack_(std::move(stack))
#endif
{
#ifdef _WIN32
    (void)stack;
    thread_ = std::thread(std::move(body));
#else
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstack(&attributes, stack_.base(), WORKER_STACK_SIZE);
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

void give_back_pages(void* memory, std::size_t size)
{
#ifdef _WIN32
    (void)memory;
    (void)size;
#else
    const std::uintptr_t page = page_size();
    const auto from = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(memory) + size) / page * page;
    // Advice: where it is not taken, the pages go when the memory is freed.
    if (from < to)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#endif
}

bool memory_to_spare(std::size_t beyond)
{
    const std::unique_ptr<unsigned char[]> spare(new (std::nothrow) unsigned char[MEMORY_TO_SPARE + beyond]);
    return spare != nullptr;
}
