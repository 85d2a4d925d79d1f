// chunk_helpers.cpp: the helper threads, their queue and slots, and the
// work they do on a chunk: decode it from the first block found in it,
// put the true bytes in place of its markers and sum them, and write them
// at their offset, one helper at a time.
#include "chunk_helpers.h"

#include "adler32.h"
#include "worker_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRESK_RESOLVE_SSE2 1
#endif

namespace {

// The table's first MARKER_BASE bytes, the bytes themselves.
void put_bytes(unsigned char* table)
{
    for (unsigned i = 0; i < MARKER_BASE; ++i)
        table[i] = static_cast<unsigned char>(i);
}

// Room for `size` bytes from a page's start, so that each buffer of a slot
// starts on a page of its own.
constexpr std::size_t in_pages(std::size_t size)
{
    constexpr std::size_t page = 4096;
    return (size + page - 1) / page * page;
}

}  // namespace

symbol_table new_symbol_table()
{
    symbol_table table(static_cast<unsigned char*>(std::calloc(1, SYMBOL_TABLE_SIZE)));
    if (table)
        put_bytes(table.get());
    return table;
}

void fill_symbol_table(unsigned char* table, const unsigned char* window)
{
    put_bytes(table);
    std::memcpy(table_window(table), window, CHUNK_WINDOW);
}

chunk_helpers::chunk_helpers(unsigned threads, chunking how) : how_(how)
{
    // Every byte the helpers and their chunks need is had here, before any
    // chunk is posted, and only where the run keeps memory to spare after
    // it; else there are no helpers, and each stream is inflated by its
    // own thread, as on one processor. Had later, as chunks came, a limit on
    // memory (ulimit -v) would let them take what the entries' own threads
    // need, and a run on several processors fail where one thread does not.
    try {
        threads_.reserve(threads);
        decoders_.reserve(threads);
        // As many chunks as a stream may have in flight (slots_for). Their
        // buffers are one allocation, of pages the system gives as zeros
        // and maps only when first touched (calloc's, for so large a size):
        // a page is had only when a chunk's bytes reach it, the tables'
        // zeros cost nothing, and the whole goes back in one call. The
        // tables' bytes are put in place only when a chunk is taken, so that
        // a stream whose chunks come to nothing touches no table. Each call
        // that gives memory back stops every processor the run's threads
        // were on, to flush its view of memory, and one a buffer, 48 for 14
        // helpers, took a millisecond and a half of a run of 35 ms.
        const std::size_t in_size = in_pages(how_.chunk_size + how_.margin);
        const std::size_t out_size = in_pages((CHUNK_WINDOW + how_.output_cap) * sizeof(std::uint16_t));
        const std::size_t table_size = in_pages(SYMBOL_TABLE_SIZE);
        const std::size_t each = in_size + out_size + table_size;
        const std::size_t count = slots_for(threads);
        memory_.reset(static_cast<unsigned char*>(std::calloc(count, each)));
        if (!memory_) {
            give_up();
            return;
        }
        memory_size_ = count * each;
        for (std::size_t i = 0; i < count; ++i) {
            auto chunk = std::make_unique<slot>();
            unsigned char* const own = memory_.get() + i * each;
            chunk->in = own;
            chunk->out = reinterpret_cast<std::uint16_t*>(own + in_size);
            chunk->symbol_bytes = own + in_size + out_size;
            slots_.push_back(std::move(chunk));
        }
        for (unsigned i = 0; i < threads; ++i)
            decoders_.push_back(std::make_unique<chunk_decoder>());
        free_.reserve(slots_.size());
        queue_.reserve(slots_.size());
        unwritten_.reserve(slots_.size());
        for (const auto& chunk : slots_)
            free_.push_back(chunk.get());
    } catch (const std::bad_alloc&) {
        give_up();
        return;
    }
    if (!memory_to_spare(threads * WORKER_STACK_SIZE)) {
        give_up();
        return;
    }
    // Every helper's stack is had here, the first helper started, and each
    // other only once a chunk is posted that no helper waits for: a stream
    // whose chunks come to nothing (stored blocks) keeps one busy, and the
    // other threads' start cost its entry's thread a millisecond of 30 on
    // 15 processors. Had later, a stack could take memory that an entry's
    // own thread then needs (see above).
    try {
        stacks_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i)
            stacks_.emplace_back();
    } catch (const std::system_error&) {
        // As many helpers as stacks could be had.
    } catch (const std::bad_alloc&) {
    }
    helpers_ = static_cast<unsigned>(stacks_.size());
    if (!start_helper()) {
        stacks_.clear();
        helpers_ = 0;
    }
}

bool chunk_helpers::start_helper()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stacks_.empty())
        return false;
    // Helpers take the decoders in the order they start.
    const unsigned index = helpers_ - static_cast<unsigned>(stacks_.size());
    thread_stack stack(std::move(stacks_.back()));
    stacks_.pop_back();
    lock.unlock();
    std::unique_ptr<worker_thread> thread;
    {
#ifndef _WIN32
        const outside_signals_blocked helpers_leave_signals_to_the_runs_thread;
#endif
        try {
            thread = std::make_unique<worker_thread>([this, index] { work(index); }, std::move(stack));
        } catch (const std::system_error&) {
            // The chunks wait for the helpers there are.
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // This thread waits until the helper runs. A new thread is placed by
    // the system, and often beside its maker: it then waits there until
    // this thread's time is up, some milliseconds, and takes the next
    // milliseconds from it to do its first chunk, while other processors
    // stand idle. Waiting, this thread leaves its processor to the helper
    // for the moment it takes to begin, and is itself woken where one is
    // idle, and every later wake of the helper finds one for it.
    lock.lock();
    threads_.push_back(std::move(thread));  // room had up front
    const std::size_t started = threads_.size();
    arrived_.wait(lock, [this, started] { return running_ >= started; });
    return true;
}

void chunk_helpers::give_up()
{
    free_.clear();
    decoders_.clear();
    slots_.clear();
    memory_.reset();
}

chunk_helpers::~chunk_helpers()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    posted_.notify_all();
    threads_.clear();
}

chunk_helpers::slot* chunk_helpers::take_slot(bool behind)
{
    slot* chunk = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const unsigned entries = entries_.load(std::memory_order_relaxed);
        // Chunks given up do not count: their helpers end them soon.
        const bool busy = working_ - abandoned_ + entries >= threads() + 1;
        if (free_.empty() || (busy && !(behind && entries <= 1)))
            return nullptr;
        chunk = free_.back();
        free_.pop_back();
    }
    return chunk;
}

void chunk_helpers::give_back(slot* chunk)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    chunk->at = slot::state::idle;
    free_.push_back(chunk);
}

void chunk_helpers::post(slot* chunk, const positioned_source& source, std::uint64_t in_size, std::uint64_t first,
                         std::size_t size)
{
    chunk->source = &source;
    chunk->in_size = in_size;
    chunk->first = first;
    chunk->size = size;
    chunk->failed = true;
    chunk->result = {};
    chunk->resolve = false;
    chunk->watch.trying.store(SEARCHING, std::memory_order_relaxed);
    chunk->watch.give_up.store(false, std::memory_order_relaxed);
    bool another = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        chunk->at = slot::state::queued;
        queue_.push_back(chunk);
        ++working_;
        another = queue_.size() > waiting_ && !stacks_.empty();
    }
    posted_.notify_one();
    if (another)
        start_helper();
}

void chunk_helpers::post_resolve(slot* chunk, byte_sink* sink, std::uint64_t offset)
{
    chunk->resolve = true;
    chunk->sink = sink;
    chunk->offset = offset;
    chunk->failure = nullptr;
    bool another = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        chunk->at = slot::state::queued;
        queue_.insert(queue_.begin(), chunk);
        ++working_;
        another = queue_.size() > waiting_ && !stacks_.empty();
    }
    posted_.notify_one();
    if (another)
        start_helper();
}

bool chunk_helpers::withdraw(slot* chunk)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (chunk->at != slot::state::queued)
        return false;
    queue_.erase(std::find(queue_.begin(), queue_.end(), chunk));
    chunk->at = slot::state::idle;
    --working_;
    return true;
}

bool chunk_helpers::give_up_on(slot* chunk)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (chunk->at == slot::state::running) {
        chunk->abandoned = true;
        ++abandoned_;
        chunk->watch.give_up.store(true, std::memory_order_relaxed);
        return false;
    }
    if (chunk->at == slot::state::queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), chunk));
        chunk->at = slot::state::idle;
        --working_;
    }
    return true;
}

void chunk_helpers::wait(slot* chunk)
{
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [chunk] { return chunk->at == slot::state::done || chunk->at == slot::state::idle; });
}

void chunk_helpers::wait_either(slot* one, slot* other)
{
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [one, other] { return one->at == slot::state::done || other->at == slot::state::done; });
}

bool chunk_helpers::done(slot* chunk)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return chunk->at == slot::state::done;
}

namespace {

// Narrows `count` of a chunk's symbols from `from` on to bytes in place,
// each marker replaced by the byte it stands for in `symbol_bytes`, a
// symbol table of the chunk's window: byte i is written over symbol i / 2,
// which is already read where the symbols before `from` are narrowed. Many
// rows of sixteen hold no marker once a chunk is well under way; where the
// processor has SSE2 (every x86-64 one) such a row is narrowed with one
// instruction, both of its loads before its store. A row with markers is
// stored a byte at a time: gathered in a buffer first, its store waited on
// the buffer's two halves, which took as long as the decoding.
void resolve_symbols(std::uint16_t* symbols, std::size_t from, std::size_t count,
                     const unsigned char* symbol_bytes)
{
    auto* const bytes = reinterpret_cast<unsigned char*>(symbols);
    std::size_t i = from;
    count += from;
#ifdef BRESK_RESOLVE_SSE2
    const __m128i high_bytes = _mm_set1_epi16(static_cast<short>(0xff00));
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i + 8));
        const __m128i markers = _mm_and_si128(_mm_or_si128(low, high), high_bytes);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(markers, _mm_setzero_si128())) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
            continue;
        }
        for (std::size_t k = 0; k < 16; ++k)
            bytes[i + k] = symbol_bytes[symbols[i + k]];
    }
#endif
    for (; i < count; ++i)
        bytes[i] = symbol_bytes[symbols[i]];
}

// A taken chunk's bytes and their Adler-32, a piece at a time, each summed
// while it is still in the cache: the whole chunk's symbols are several
// times a core's cache.
void resolve_chunk(chunk_helpers::slot& chunk)
{
    constexpr std::size_t piece = std::size_t{64} << 10;
    std::uint32_t adler = 1;
    const std::size_t size = chunk.result.produced;
    for (std::size_t done = 0; done < size; done += piece) {
        const std::size_t part = std::min(piece, size - done);
        resolve_symbols(chunk.out + CHUNK_WINDOW, done, part, chunk.symbol_bytes);
        adler = update_adler32(adler, chunk.bytes() + done, part);
    }
    chunk.adler = adler;
}

// Its bytes at their offset, in one call: a file's writes wait on each
// other (ext4 takes the file's lock for each), so that many small ones
// cost far more.
void write_chunk(chunk_helpers::slot& chunk)
{
    try {
        chunk.sink->write_at(chunk.offset, chunk.bytes(), chunk.result.produced);
    } catch (...) {
        chunk.failure = std::current_exception();
    }
}

void decode_chunk(chunk_helpers::slot& chunk, chunk_decoder& decoder, const chunking& how)
{
    try {
        const auto size = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk.size + how.margin, chunk.in_size - chunk.first));
        chunk.source->read_at(chunk.first, chunk.in, size);
        const std::uint64_t end = std::uint64_t{chunk.size} * 8;
        chunk.result = decoder.decode(chunk.in, size, 0, end, end, chunk.out + CHUNK_WINDOW,
                                       how.output_cap, &chunk.watch);
        chunk.failed = false;
    } catch (...) {
        // Left to the entry's thread, which reads these bytes again itself.
    }
}

}  // namespace

void chunk_helpers::work(unsigned index)
{
    chunk_decoder& decoder = *decoders_[index];
    std::unique_lock<std::mutex> lock(mutex_);
    ++running_;
    // Every starter waits for its own count: several entries' threads may
    // wait at once, and a wake-up given to one whose helper is yet to
    // begin would leave another asleep for good.
    arrived_.notify_all();
    for (;;) {
        ++waiting_;
        posted_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        --waiting_;
        if (queue_.empty()) {
            // Closing, and no chunk is in flight: each helper gives back
            // its part of the chunks' memory, whose pages then go on as
            // many threads at once.
            if (working_ == 0) {
                const std::size_t started = helpers_ - stacks_.size();
                const std::size_t part = memory_size_ / started;
                const std::size_t size = index + 1 == started ? memory_size_ - index * part : part;
                lock.unlock();
                give_back_pages(memory_.get() + index * part, size);
            }
            return;
        }
        slot* chunk = queue_.front();
        queue_.erase(queue_.begin());
        chunk->at = slot::state::running;
        lock.unlock();
        if (chunk->resolve)
            resolve_chunk(*chunk);
        else
            decode_chunk(*chunk, decoder, how_);
        lock.lock();
        if (chunk->resolve && chunk->sink != nullptr) {
            // One helper writes at a time, whatever the others resolve
            // meanwhile: their writes would only wait on the file's lock in
            // the kernel, where they could be decoding.
            unwritten_.push_back(chunk);
            if (writing_)
                continue;
            writing_ = true;
            while (!unwritten_.empty()) {
                slot* next = unwritten_.front();
                unwritten_.erase(unwritten_.begin());
                lock.unlock();
                write_chunk(*next);
                lock.lock();
                finish(next);
            }
            writing_ = false;
            continue;
        }
        finish(chunk);
    }
}

void chunk_helpers::finish(slot* chunk)
{
    --working_;
    if (chunk->abandoned) {
        chunk->abandoned = false;
        --abandoned_;
    }
    chunk->at = slot::state::done;
    finished_.notify_all();
}
