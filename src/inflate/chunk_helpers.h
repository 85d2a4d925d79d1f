// chunk_helpers.h: the helper threads that decode chunks of large streams
// for any entry of the run, and the slots that hold a chunk in flight: its
// compressed bytes, its symbols and, once it is taken, the 32 KiB before it.
// What a helper is asked it does on its own; the entry's thread decides,
// in order, which chunks are taken (parallel_inflate.h).
#pragma once

#include "chunk_decoder.h"
#include "inflate_io.h"
#include "worker_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

// A symbol's byte by one look-up, with no test: the table's first
// MARKER_BASE bytes are the bytes themselves, the next CHUNK_WINDOW the 32
// KiB the markers name, and the rest of the 16-bit range, which no symbol
// the decoder writes reaches, zero. Rows with markers are common where long
// copies carry them on through a whole chunk, and a test per symbol there
// took as long as the decoding.
constexpr std::size_t SYMBOL_TABLE_SIZE = std::size_t{1} << 16;

// Memory had with calloc, given back with free.
struct freed_memory {
    void operator()(void* memory) const { std::free(memory); }
};
using symbol_table = std::unique_ptr<unsigned char, freed_memory>;

// A table with its bytes and zeros in place and its window not set, or
// null where its memory cannot be had. Its zeros are calloc's: where they
// are pages the system gives as zeros, they are never written.
symbol_table new_symbol_table();

inline unsigned char* table_window(unsigned char* table)
{
    return table + MARKER_BASE;
}
inline unsigned char* table_window(const symbol_table& table)
{
    return table_window(table.get());
}

// A table of zeros given its bytes, and `window` (CHUNK_WINDOW bytes) as
// its window.
void fill_symbol_table(unsigned char* table, const unsigned char* window);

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
    // Whether a stream of `size` compressed bytes takes helpers: decided
    // here alone, for the run (are there any?) and for each entry.
    bool takes_helpers(std::uint64_t size) const { return size >= smallest_stream; }
    // A chunk that no helper has started when the entry's thread reaches it
    // is inflated by that thread, sooner than a helper could, so which
    // chunks are taken follows the machine's load. Tests that count the
    // chunks taken wait for the helpers instead.
    bool take_back_unstarted = true;
    // A lone helper decodes a chunk, with markers, and resolves it in a
    // little more time than the entry's thread inflates one (1.2-1.3 times
    // on x86-64): the chunk it is given starts this many chunks' worth of
    // bytes ahead of where that thread stands, which it inflates meanwhile,
    // so that the two share the stream by their speeds. Where the chunks
    // taken follow the load, the lead follows what each meeting shows.
    // At 0 the lone helper's chunks are the ones in turn, as for more.
    double lone_lead = 1.25;
    // Chunks a lone helper is given at a time, each `lead` bytes after the
    // one before: given one, it stood idle from each chunk's end until the
    // entry's thread reached that chunk and posted the next (a tenth to a
    // fifth of its time on 1 GiB).
    unsigned lone_ahead = 2;
    // Two to `few_helpers` helpers, decoding at about half this thread's
    // speed each, are the limit where they are given every chunk in turn:
    // this thread mostly waits for them (on 4 processors it took 0.96 s
    // for 1 GiB where one chunk in about three left to it took 0.69). So
    // after each chunk posted, `few_gap / helpers` chunks' worth of bytes
    // are left to this thread, about its share by the speeds. With more
    // helpers this thread's time goes to taking their chunks, and a share
    // of its own slowed the stream (15 processors). At 0, in turn.
    double few_gap = 1.5;
    unsigned few_helpers = 7;
};

// Threads that decode chunks for whichever entries ask, with the buffers
// of the chunks in flight: one set for the whole run, so that the memory of
// chunks follows the number of threads, never the number of large entries.
class chunk_helpers {
public:
    // Up to `threads` threads (fewer where no more can be had), with every
    // chunk's buffers and every helper's decoder had here; none where they
    // cannot all be had with memory to spare after them.
    chunk_helpers(unsigned threads, chunking how = {});
    ~chunk_helpers();
    chunk_helpers(const chunk_helpers&) = delete;
    chunk_helpers& operator=(const chunk_helpers&) = delete;

    // Helpers had: started, or with their stacks had to start when needed.
    unsigned threads() const { return helpers_; }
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

    // Chunks one stream may have in flight: one for each helper, one the
    // entry's thread is taking and one more being posted while the others
    // run; with a lone helper, one more waiting behind the one it decodes.
    static std::size_t slots_for(unsigned helpers) { return helpers + std::size_t{2} + (helpers == 1 ? 1 : 0); }
    std::size_t slots() const { return slots_for(helpers_); }

    struct slot;  // below
    // A free slot, or null when none is free or every processor is busy:
    // the helpers' work in hand and the entries running fill the threads
    // asked for. Where `behind` is asked and the poster's entry is the only
    // one running, a chunk may also wait behind the helpers' work: it then
    // takes no processor more.
    slot* take_slot(bool behind = false);
    void give_back(slot* chunk);
    // Decodes the chunk of `size` bytes from byte `first` of `source`, a
    // stream of `in_size` bytes, on a helper thread.
    void post(slot* chunk, const positioned_source& source, std::uint64_t in_size, std::uint64_t first,
              std::size_t size);
    // Once a decoded chunk is taken, with the 32 KiB before it in its
    // window: puts the true bytes in place of its markers and sums their
    // Adler-32, on a helper thread, before any chunk waiting to be decoded;
    // where `sink` is given (a positioned one), writes them at `offset`.
    void post_resolve(slot* chunk, byte_sink* sink, std::uint64_t offset);
    // Takes a chunk back that no helper has started: true where it never
    // will; false where it is running or done.
    bool withdraw(slot* chunk);
    // Gives up a chunk its poster no longer wants, without waiting for it:
    // one not started is withdrawn, one running is asked to give up. True
    // where no helper works on it any more; else its poster gives it back
    // once it is done, and before the stream it reads from is gone.
    bool give_up_on(slot* chunk);
    // Until the chunk's work is done (or it was withdrawn); until either's.
    void wait(slot* chunk);
    void wait_either(slot* one, slot* other);
    bool done(slot* chunk);

private:
    void work(unsigned index);  // the helper of decoders_[index]
    // One more helper, on a stack had up front; false where none is left
    // or its thread cannot be had.
    bool start_helper();
    // Gives back whatever was had, leaving no helper: from the constructor.
    void give_up();
    void finish(slot* chunk);  // with the lock held

    const chunking how_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::condition_variable finished_;
    std::condition_variable arrived_;
    std::vector<slot*> queue_;  // in the order posted
    std::vector<slot*> unwritten_;  // resolved, for the helper that writes
    bool writing_ = false;
    std::unique_ptr<unsigned char, freed_memory> memory_;  // every slot's buffers
    std::size_t memory_size_ = 0;
    std::vector<std::unique_ptr<slot>> slots_;
    std::vector<std::unique_ptr<chunk_decoder>> decoders_;  // one for each helper
    std::vector<slot*> free_;
    bool closing_ = false;
    unsigned working_ = 0;  // chunks queued or being worked on
    unsigned abandoned_ = 0;  // of those, being worked on and given up
    std::atomic<unsigned> entries_{0};
    unsigned waiting_ = 0;  // helpers waiting for a chunk
    unsigned helpers_ = 0;
    unsigned running_ = 0;  // helpers whose threads have begun their work
    std::vector<thread_stack> stacks_;  // of the helpers not yet started
    std::vector<std::unique_ptr<worker_thread>> threads_;
};

// One chunk in flight. The helper working on it alone touches it until it
// is done; the entry's thread reads it afterwards.
struct chunk_helpers::slot {
    enum class state { idle, queued, running, done };
    state at = state::idle;
    bool resolve = false;  // the work asked: a decode, or the markers' bytes put in place
    bool abandoned = false;  // given up while running
    // Where its search stands, for the entry's thread to see while it runs.
    search_watch watch;
    // What to decode.
    const positioned_source* source = nullptr;
    std::uint64_t in_size = 0;
    std::uint64_t first = 0;
    std::size_t size = 0;
    // Had with the helpers, and kept.
    unsigned char* in = nullptr;
    std::uint16_t* out = nullptr;  // CHUNK_WINDOW markers, then output_cap symbols
    // A symbol table of zeros, given its bytes and its window, the 32 KiB
    // before it, once a chunk is taken (fill_symbol_table).
    unsigned char* symbol_bytes = nullptr;
    // What came of it: a failure to read leaves the chunk to the entry's
    // thread, which meets the same failure in its turn.
    bool failed = true;
    chunk_result result;
    std::uint32_t adler = 1;  // of a resolved chunk's bytes
    // Where a resolved chunk's bytes are written by the helper, and what
    // failed there, for the entry's thread to meet in its turn.
    byte_sink* sink = nullptr;
    std::uint64_t offset = 0;
    std::exception_ptr failure;

    // A resolved chunk's bytes, where its symbols were.
    unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(out + CHUNK_WINDOW); }
};
