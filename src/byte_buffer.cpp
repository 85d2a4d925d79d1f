// byte_buffer.cpp: buffers that skip the clearing, and the budget over them.
#include "byte_buffer.h"

#include <algorithm>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {
#ifdef __linux__
constexpr std::size_t huge_page_size = std::size_t{2} << 20;
#endif
}  // namespace

bool byte_buffer::reserve(std::size_t size)
{
    if (size <= capacity_)
        return true;
    release();
    if (size == 0)
        return true;
#ifdef __linux__
    if (size >= huge_page_size) {
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        // Only a hint: where huge pages are refused, small ones do the same job.
        madvise(memory, size, MADV_HUGEPAGE);
        bytes_ = std::unique_ptr<unsigned char, deleter>(static_cast<unsigned char*>(memory), deleter{size});
        capacity_ = size;
        return true;
    }
#endif
    void* memory = std::malloc(size);
    if (memory == nullptr)
        return false;
    bytes_ = std::unique_ptr<unsigned char, deleter>(static_cast<unsigned char*>(memory), deleter{0});
    capacity_ = size;
    return true;
}

void byte_buffer::release()
{
    bytes_.reset();
    capacity_ = 0;
}

void byte_buffer::deleter::operator()(unsigned char* bytes) const
{
#ifdef __linux__
    if (mapped_length != 0) {
        munmap(bytes, mapped_length);
        return;
    }
#endif
    std::free(bytes);
}

void memory_budget::acquire(std::size_t bytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto fits = [&] { return held_ == 0 || (held_ <= cap_ && bytes <= cap_ - held_); };
    if (!fits()) {
        ++waiting_;
        freed_.wait(lock, fits);
        --waiting_;
    }
    held_ += bytes;
}

bool memory_budget::has_waiters()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return waiting_ != 0;
}

void memory_budget::give_back(std::size_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ -= bytes;
    }
    freed_.notify_all();
}

bool budgeted_buffers::fit(std::size_t first_size, std::size_t second_size)
{
    if (first_size <= first.capacity() && second_size <= second.capacity())
        return true;
    // Each buffer keeps the largest size asked of it, so that entries of
    // varying sizes settle on one pair of buffers instead of trading them
    // back and forth. Both grow at once, holding nothing while waiting.
    first_size = std::max(first_size, first.capacity());
    second_size = std::max(second_size, second.capacity());
    drop();
    const std::size_t need = first_size + second_size;
    budget_->acquire(need);
    held_ = need;
    if (first.reserve(first_size) && second.reserve(second_size))
        return true;
    drop();
    return false;
}

void budgeted_buffers::drop()
{
    first.release();
    second.release();
    if (held_ != 0)
        budget_->give_back(held_);
    held_ = 0;
}
