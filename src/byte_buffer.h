// byte_buffer.h: the buffers entries pass through, and the budget that caps
// the bytes all extraction threads hold in them at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

// A heap buffer that is not zero-filled on allocation: the reader and the
// inflater overwrite what they use, so clearing it first would be wasted work.
// Large buffers are mapped on their own, backed by huge pages where the
// system offers them, which saves most of the page faults of filling them.
class byte_buffer {
public:
    byte_buffer() = default;
    // Makes the buffer hold at least `size` bytes, keeping none of its old
    // contents. Returns false, leaving it empty, when the memory cannot be had.
    bool reserve(std::size_t size);
    void release();

    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t capacity() const { return capacity_; }

private:
    struct deleter {
        std::size_t mapped_length;  // 0: from the heap
        void operator()(unsigned char* bytes) const;
    };
    std::unique_ptr<unsigned char, deleter> bytes_;
    std::size_t capacity_ = 0;
};

// Bytes that the threads may hold in buffers at once. A request that would
// pass the cap waits until others give back enough; one larger than the cap
// itself waits until nothing else is held and then goes ahead alone, so any
// single entry can be extracted. Nobody waits while holding a share, so the
// waiting always ends.
class memory_budget {
public:
    explicit memory_budget(std::size_t cap) : cap_(cap) {}

    void acquire(std::size_t bytes);
    void give_back(std::size_t bytes);
    // True while a request waits for others to give back.
    bool has_waiters();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t cap_;
    std::size_t held_ = 0;
    std::size_t waiting_ = 0;
};

// A thread's pair of buffers, kept from entry to entry and grown only under
// the budget: the share it holds is what its buffers hold.
class budgeted_buffers {
public:
    explicit budgeted_buffers(memory_budget& budget) : budget_(&budget) {}
    ~budgeted_buffers() { drop(); }
    budgeted_buffers(const budgeted_buffers&) = delete;
    budgeted_buffers& operator=(const budgeted_buffers&) = delete;

    // Makes `first` hold at least `first_size` bytes and `second` at least
    // `second_size`. Returns false when the memory cannot be had.
    bool fit(std::size_t first_size, std::size_t second_size);
    void drop();

    byte_buffer first;
    byte_buffer second;

private:
    memory_budget* budget_;
    std::size_t held_ = 0;
};
