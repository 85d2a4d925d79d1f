// parallel_inflate.h: one large zlib stream inflated on several threads with
// exactly the result of one: helper threads decode chunks of the compressed
// stream without the output before them (chunk_decoder.h), and the entry's
// own thread takes each chunk only where it starts at the very bit where the
// stream's decoding really stands, inflating everything else itself.
#pragma once

#include "deflate_inflater.h"
#include "inflate_io.h"
#include "stop_flag.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class worker_thread;

// Where a stream's bytes can be read at any offset, from any thread.
class positioned_source {
public:
    virtual ~positioned_source() = default;
    // Fills `into` with `size` bytes of the stream from `offset`. May throw.
    virtual void read_at(std::uint64_t offset, unsigned char* into, std::size_t size) const = 0;
};

// How streams are cut into chunks. The defaults keep a chunk's buffers at a
// few MiB, so that every chunk in flight on a machine of many cores fits
// well under 128 MiB, and a chunk's work (milliseconds) far above what it
// costs to hand over; the tests and fuzz target use tiny chunks.
struct chunking {
    std::size_t chunk_size = std::size_t{512} << 10;  // compressed bytes a helper starts in
    // Bytes a helper may read past its chunk to finish the block it is in;
    // a longer block leaves its chunk's end to the entry's thread.
    std::size_t margin = std::size_t{256} << 10;
    // Symbols of output a chunk may hold: a chunk that would inflate to
    // more ends at the last block that fits, and the entry's thread goes on.
    std::size_t output_cap = std::size_t{3072} << 10;
    // A stream of fewer compressed bytes is inflated by its thread alone.
    std::uint64_t smallest_stream = std::uint64_t{8} << 20;
};

// Threads that decode chunks for whichever entries ask, with the buffers
// of the chunks in flight: one set for the whole run, so that the memory of
// chunks follows the number of threads, never the number of large entries.
class chunk_helpers {
public:
    // Up to `threads` threads (fewer where no more can be had).
    chunk_helpers(unsigned threads, chunking how = {});
    ~chunk_helpers();
    chunk_helpers(const chunk_helpers&) = delete;
    chunk_helpers& operator=(const chunk_helpers&) = delete;

    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
    const chunking& how() const { return how_; }

    // While one lives, an entry is being extracted on a thread of the run's
    // own: the helpers take on only as much work as leaves that thread its
    // processor, so that entries on every thread are not slowed by chunks.
    class entry_running {
    public:
        explicit entry_running(chunk_helpers* helpers) : helpers_(helpers)
        {
            if (helpers_ != nullptr)
                helpers_->entries_.fetch_add(1, std::memory_order_relaxed);
        }
        ~entry_running()
        {
            if (helpers_ != nullptr)
                helpers_->entries_.fetch_sub(1, std::memory_order_relaxed);
        }
        entry_running(const entry_running&) = delete;
        entry_running& operator=(const entry_running&) = delete;

    private:
        chunk_helpers* helpers_;
    };

    struct slot;
    // A free slot with its buffers had, or null when none is free, its
    // memory cannot be had, or every processor is busy: the helpers' work
    // in hand and the entries running fill the threads asked for.
    slot* take_slot();
    void give_back(slot* chunk);
    // Decodes the chunk of `size` bytes from byte `first` of `source`, a
    // stream of `in_size` bytes, on a helper thread.
    void post(slot* chunk, const positioned_source& source, std::uint64_t in_size, std::uint64_t first,
              std::size_t size);
    // Once a decoded chunk is taken, with the 32 KiB before it in its
    // window: puts the true bytes in place of its markers and sums their
    // Adler-32, on a helper thread, before any chunk waiting to be decoded;
    // where `sink` is given (a positioned one), writes them at `offset`.
    void post_resolve(slot* chunk, inflate_sink* sink, std::uint64_t offset);
    // Takes a chunk back that no helper has started: true where it never
    // will; false where it is running or done.
    bool withdraw(slot* chunk);
    // Until the chunk's work is done (or it was withdrawn); until either's.
    void wait(slot* chunk);
    void wait_either(slot* one, slot* other);
    bool done(slot* chunk);

private:
    void work();
    void finish(slot* chunk);  // with the lock held

    const chunking how_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::condition_variable finished_;
    std::vector<slot*> queue_;  // in the order posted
    std::vector<slot*> unwritten_;  // resolved, for the helper that writes
    bool writing_ = false;
    std::vector<std::unique_ptr<slot>> slots_;
    std::vector<slot*> free_;
    bool closing_ = false;
    unsigned working_ = 0;  // chunks queued or being worked on
    std::atomic<unsigned> entries_{0};
    std::vector<std::unique_ptr<worker_thread>> threads_;
};

// How many chunks a stream posted to helpers, and how many of them it took.
struct chunk_tally {
    std::size_t posted = 0;
    std::size_t taken = 0;
};

// Inflates `in_size` bytes of `source` into a room of `out_size` bytes,
// passed on to `sink` in order, with the result and bytes of
// `inflater.inflate()` (and so of zlib's `uncompress`), `stop` asked
// between windows and chunks. The chunks of a stream of at least
// `how().smallest_stream` bytes go to `helpers`, with `windows` the entry's
// own for what its thread inflates itself; `tally`, where given, counts them.
inflate_result inflate_in_chunks(deflate_inflater& inflater, const positioned_source& source,
                                 std::uint64_t in_size, inflate_sink& sink, std::uint64_t out_size,
                                 const inflate_windows& windows, const stop_check* stop, chunk_helpers& helpers,
                                 chunk_tally* tally = nullptr);
