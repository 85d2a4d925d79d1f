// chunks_in_flight.h: the chunks one stream has posted to the helpers and
// not yet written or dropped, in the order the entry's thread judges them
// (parallel_inflate.cpp). Every chunk goes back to the helpers exactly once,
// however the stream is left.
#pragma once

#include "chunk_helpers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// First those taken (being resolved, or resolved and waiting to be
// written), then those not yet judged. Each is given back to the helpers
// once written or dropped, and all of them when the stream is left,
// whatever way: a helper may still be working on one.
class chunks_in_flight {
public:
    struct posted {
        std::uint64_t first;  // the chunk's first byte in the stream
        chunk_helpers::slot* chunk;
        // A taken chunk's: the Adler-32 and count of the bytes the ordinary
        // decoder produced between it and the taken chunk before it.
        std::uint32_t gap_adler = 1;
        std::uint64_t gap_size = 0;
    };

    // Room for `most` chunks is had first; ready() says whether it was.
    chunks_in_flight(chunk_helpers& helpers, std::size_t most);
    ~chunks_in_flight();
    chunks_in_flight(const chunks_in_flight&) = delete;
    chunks_in_flight& operator=(const chunks_in_flight&) = delete;

    bool ready() const { return capacity_ != 0; }
    std::size_t size() const { return size_; }
    std::size_t taken() const { return taken_; }
    bool has_unjudged() const { return taken_ < size_; }
    const posted& unjudged() const { return posted_[taken_]; }
    const posted& oldest() const { return posted_[0]; }
    void push(posted chunk) { posted_[size_++] = chunk; }

    bool unjudged_done() const { return helpers_.done(unjudged().chunk); }
    bool oldest_done() const { return helpers_.done(oldest().chunk); }
    // Until the first chunk not judged is decoded, or the oldest taken one
    // resolved, whichever comes first.
    void wait_for_either() const;
    void take_unjudged(std::uint32_t gap_adler, std::uint64_t gap_size);
    void drop_unjudged() { drop(taken_); }
    // Given up without a wait: a helper still on it is asked to stop, and
    // the chunk goes back once it is done (give_back_left), at the latest
    // when the stream is left, before its source is gone.
    void abandon_unjudged();
    void give_back_left();
    // Where the first chunk not judged stands while a helper runs it.
    std::uint64_t unjudged_trying() const
    {
        return unjudged().chunk->watch.trying.load(std::memory_order_relaxed);
    }
    // The oldest taken chunk, resolved, then dropped once written.
    chunk_helpers::slot& resolved_oldest();
    void drop_oldest() { drop(0); }

private:
    void drop(std::size_t at);
    void forget(std::size_t at);

    chunk_helpers& helpers_;
    std::unique_ptr<posted[]> posted_;
    // Given up while a helper ran them, not yet back: never more than the
    // slots the stream posted.
    std::unique_ptr<chunk_helpers::slot*[]> left_;
    std::size_t left_size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t taken_ = 0;
};
