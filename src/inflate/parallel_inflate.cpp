// parallel_inflate.cpp: the entry's thread that takes the helpers' chunks
// (chunk_helpers.h) in order, or inflates in their place.
//
// How a stream goes:
// - Chunk j is the compressed bytes from j * chunk_size on (j >= 1); the
//   entry's thread starts at the stream's start itself. A helper finds the
//   first dynamic block that starts in its chunk and decodes from there to
//   the first block boundary past its chunk's end, writing a byte it cannot
//   know, one that a match takes from before the chunk, as a marker of where
//   it stands in the 32 KiB before the chunk (chunk_decoder.h).
// - The entry's thread stands at a true block boundary: where it has
//   decoded up to itself, or where a chunk it took ended. A chunk is taken
//   only where it starts at exactly that bit, no match in it reaches back
//   before the stream's start, and its bytes fit in the room; its markers
//   are then replaced by the true bytes before it. So a chunk's bytes are
//   the ones the stream's own decoding gives from that boundary on, and the
//   chunk's end is the next true boundary.
// - Everything else (the first chunk, a final block, a boundary the helpers
//   did not find, a chunk that is not free of doubt, damage, a full room,
//   the check) is inflated on the entry's thread by the ordinary decoder,
//   taken up at the boundary with the true 32 KiB before it, up to the next
//   place where a chunk might start. What it finds is the one-thread result.
#include "parallel_inflate.h"

#include "adler32.h"
#include "chunks_in_flight.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// The ordinary decoder's bytes at their offsets, where the chunks' are
// written at theirs by the helpers.
class positioned_writer : public byte_sink {
public:
    positioned_writer(byte_sink& sink, std::uint64_t offset) : sink_(sink), offset_(offset) {}
    void write(const unsigned char* bytes, std::size_t size) override
    {
        sink_.write_at(offset_, bytes, size);
        offset_ += size;
    }

private:
    byte_sink& sink_;
    std::uint64_t offset_;
};

// Where the stream's decoding stands, with its own copy of the last 32 KiB
// as the window of a symbol table, so that a marker's byte is one look-up.
// Bytes of taken chunks count as produced and are in the history once the
// chunk is taken; their Adler-32 is added once they are written. `adler`
// is of the bytes before the oldest taken chunk not yet written; the bytes
// the ordinary decoder produced after the last taken chunk, while taken
// chunks were still to be written, have theirs in `gap_adler`.
struct standing {
    std::uint64_t bit = 0;
    std::uint64_t produced = 0;
    std::uint32_t adler = 1;
    std::uint32_t gap_adler = 1;
    std::uint64_t gap_size = 0;
    std::size_t history_size = 0;
    std::uint64_t stored_run = 0;  // copied by the stored blocks in a row that end here
    symbol_table symbol_bytes = new_symbol_table();
    symbol_table spare = new_symbol_table();

    bool ready() const { return symbol_bytes && spare; }
    const unsigned char* window() const { return table_window(symbol_bytes); }
    // With the Adler-32 of every byte before it (`whole`, once the gap is
    // joined), or of the gap's.
    block_boundary boundary(bool whole) const
    {
        return {bit, produced, whole ? adler : gap_adler, window() + CHUNK_WINDOW - history_size, history_size};
    }
    void move_to(const block_boundary& boundary, bool whole)
    {
        std::memcpy(table_window(symbol_bytes) + CHUNK_WINDOW - boundary.history_size, boundary.history,
                    boundary.history_size);
        history_size = boundary.history_size;
        bit = boundary.bit;
        if (whole) {
            adler = boundary.adler;
        } else {
            gap_adler = boundary.adler;
            gap_size += boundary.produced - produced;
        }
        produced = boundary.produced;
        stored_run = boundary.stored_run;
    }
    // Once every taken chunk is written.
    void join_gap()
    {
        adler = combine_adler32(adler, gap_adler, gap_size);
        gap_adler = 1;
        gap_size = 0;
    }
    // A chunk taken: its last 32 KiB, markers replaced, join the history.
    void take(const std::uint16_t* symbols, std::size_t count)
    {
        const std::size_t tail = std::min(count, CHUNK_WINDOW);
        unsigned char* const next = table_window(spare);
        const std::size_t kept = CHUNK_WINDOW - tail;
        std::memcpy(next, window() + tail, kept);
        const std::uint16_t* const from = symbols + count - tail;
        const unsigned char* const bytes = symbol_bytes.get();
        for (std::size_t i = 0; i < tail; ++i)
            next[kept + i] = bytes[from[i]];
        symbol_bytes.swap(spare);
        history_size = std::min(history_size + count, CHUNK_WINDOW);
        stored_run = 0;  // not known, and so not counted on
    }
};

}  // namespace

inflate_result inflate_in_chunks(deflate_inflater& inflater, const positioned_source& source,
                                 std::uint64_t in_size, byte_sink& sink, std::uint64_t out_size,
                                 const inflate_windows& windows, const stop_check* stop, chunk_helpers& helpers,
                                 chunk_tally* tally)
{
    chunk_tally own_tally;
    chunk_tally& counted = tally != nullptr ? *tally : own_tally;
    const chunking& how = helpers.how();
    constexpr std::uint64_t no_pause = ~std::uint64_t{0};
    const bool worth_it =
        helpers.threads() != 0 && how.takes_helpers(in_size) && out_size != 0 && how.chunk_size != 0;

    standing at;
    const std::size_t most = helpers.slots();
    chunks_in_flight chunks(helpers, most);
    if (!worth_it || !at.ready() || !chunks.ready()) {
        // Its thread alone.
        source_from whole(source, 0);
        return inflater.inflate(whole, in_size, sink, out_size, windows, stop);
    }
    std::uint64_t next_first = how.chunk_size;  // where the next chunk to post starts
    // Into a file, each helper writes the chunk it resolved; else the
    // chunks go out in order on this thread.
    const bool positioned = sink.positioned();
    // Disk space is had ahead of the chunks, some MiB at a time and never
    // past the room: a damaged entry's claim costs no more than that.
    constexpr std::uint64_t reserve_ahead = std::uint64_t{64} << 20;
    std::uint64_t reserved = 0;
    // Chunks are posted in order, each while its start is still ahead.
    // A lone helper is given lone_ahead chunks at a time, the first `lead`
    // bytes ahead of where this thread stands and each next `lead` bytes
    // after the one before (chunking::lone_lead): longer where this thread
    // reached one before it was done, shorter where the helper was done
    // first.
    const double chunk_bytes = static_cast<double>(how.chunk_size);
    const bool alone = helpers.threads() == 1;
    // With few helpers, bytes left to this thread after each chunk posted
    // (chunking::few_gap).
    const std::uint64_t gap = !alone && helpers.threads() <= how.few_helpers
                                  ? static_cast<std::uint64_t>(how.few_gap * chunk_bytes / helpers.threads())
                                  : 0;
    double lead = how.lone_lead * chunk_bytes;
    const chunk_helpers::slot* met = nullptr;  // the chunk this thread last reached
    // Chunks that come to nothing (stored blocks, or a block longer than a
    // chunk, where no block starts) are posted farther and farther apart,
    // each this far ahead of the last that failed; one taken sets it back.
    std::uint64_t skip = 0;
    // And chunks not yet judged are posted one at first, twice as many for
    // each one taken, half as many after one that came to nothing: a stream
    // whose chunks come to nothing soon costs one chunk's search at a time,
    // one whose chunks are taken has every helper busy.
    std::size_t unjudged_allowed = 1;
    const auto came_to_nothing = [&] {
        unjudged_allowed = std::max<std::size_t>(1, unjudged_allowed / 2);
        skip = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * skip, how.chunk_size),
                                       std::uint64_t{64} * how.chunk_size);
        next_first = std::max(next_first, at.bit / 8 + skip);
    };
    // Standing after stored blocks that copied a 128th of a chunk (4 KiB)
    // or more in a row, the stream is most likely in bytes its compressor
    // could not shrink, random or compressed already (zlib writes them in
    // stored blocks of 16 KiB from level 1 on, of 64 KiB at level 0), where
    // a chunk comes to nothing (a helper finds no dynamic block in it) but
    // its search and its post, a wake of an idle processor, and this thread
    // copies stored blocks faster than a helper searches them. So no chunk
    // is posted there: this thread goes on to the end of the run of stored
    // blocks and posts from there, so that a short run costs one pause more
    // and no chunk. Empty stored blocks, a flush's marks, copy nothing.
    // Nor is any chunk posted before the stream's first block is decoded,
    // which shows a stream of stored blocks, and one of one block (where
    // no chunk finds a start) ends with it.
    const std::uint64_t stored_data = std::max<std::uint64_t>(1, how.chunk_size / 128);
    const auto in_stored_data = [&] { return at.stored_run >= stored_data; };
    constexpr std::uint64_t header_bits = 16;  // the zlib header's, which the first block follows
    const auto post_more = [&] {
        if (at.bit <= header_bits || in_stored_data())
            return;
        while (next_first < in_size && chunks.size() < most && chunks.size() - chunks.taken() < unjudged_allowed) {
            if (alone) {
                if (chunks.size() - chunks.taken() >= how.lone_ahead)
                    return;
                next_first = std::max(next_first, at.bit / 8 + static_cast<std::uint64_t>(lead));
            }
            if (next_first * 8 <= at.bit)
                next_first = at.bit / 8 + 1;
            if (next_first >= in_size)
                return;
            chunk_helpers::slot* chunk = helpers.take_slot(alone);
            if (chunk == nullptr)
                return;
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(how.chunk_size, in_size - next_first));
            helpers.post(chunk, source, in_size, next_first, size);
            chunks.push({next_first, chunk});
            next_first += size + (alone ? static_cast<std::uint64_t>(lead) : gap);
            ++counted.posted;
        }
    };
    // Taken chunks are written in order as they are resolved, their
    // Adler-32 joined to the stream's.
    const auto write_oldest = [&] {
        const std::uint32_t gap_adler = chunks.oldest().gap_adler;
        const std::uint64_t gap_size = chunks.oldest().gap_size;
        chunk_helpers::slot& chunk = chunks.resolved_oldest();
        const std::size_t size = chunk.result.produced;
        if (chunk.failure)
            std::rethrow_exception(chunk.failure);
        if (!positioned)
            sink.write(chunk.bytes(), size);
        at.adler = combine_adler32(combine_adler32(at.adler, gap_adler, gap_size), chunk.adler, size);
        chunks.drop_oldest();
    };
    const auto write_all = [&] {
        while (chunks.taken() != 0)
            write_oldest();
    };
    bool final_next = false;  // the ordinary decoder paused before the final block

    for (;;) {
        if (stop != nullptr && (*stop)())
            return {inflate_status::stopped, at.produced};
        while (chunks.taken() != 0 && chunks.oldest_done())
            write_oldest();
        chunks.give_back_left();
        post_more();
        std::uint64_t pause_at = no_pause;
        if (chunks.has_unjudged()) {
            const auto& next = chunks.unjudged();
            const std::uint64_t base = next.first * 8;
            if (at.bit < base) {
                pause_at = base;
            } else {
                // The decoding has reached the chunk's start: it is taken
                // or dropped once decoded, resolved chunks written meanwhile.
                // One that no helper has started is this thread's to do,
                // sooner than any helper could, unless the chunks taken
                // are to be the same at any load.
                const bool done = chunks.unjudged_done();
                std::uint64_t ahead = 0;  // where a helper decodes from, past this thread
                if (alone && how.take_back_unstarted && met != next.chunk) {
                    met = next.chunk;
                    lead = done ? std::max(0.25 * chunk_bytes, lead * 0.97) : std::min(8 * chunk_bytes, lead * 1.08);
                }
                if (!done && how.take_back_unstarted) {
                    // This thread does not wait on a helper that cannot yet
                    // give it what it needs: one trying a start it has
                    // passed is left behind, and one still searching where
                    // the chunks before came to nothing or this thread is
                    // in stored data (on a sound stream of many blocks a
                    // search ends within microseconds, and waiting for it
                    // is faster than going on alone); one decoding from
                    // farther on is met there.
                    if (helpers.withdraw(next.chunk)) {
                        chunks.drop_unjudged();
                        came_to_nothing();
                        continue;
                    }
                    const std::uint64_t trying = chunks.unjudged_trying();
                    if ((trying == SEARCHING && (skip != 0 || in_stored_data())) ||
                        (trying != SEARCHING && base + trying < at.bit)) {
                        chunks.abandon_unjudged();
                        came_to_nothing();
                        continue;
                    }
                    if (trying != SEARCHING && base + trying > at.bit)
                        ahead = base + trying;
                }
                if (!done && ahead == 0) {
                    chunks.wait_for_either();
                    continue;
                }
                if (!done) {
                    pause_at = ahead;
                } else {
                    const chunk_result& found = next.chunk->result;
                    if (next.chunk->failed || !found.found || base + found.start < at.bit) {
                        chunks.drop_unjudged();
                        came_to_nothing();
                        continue;
                    }
                    if (base + found.start == at.bit) {
                        // Taken where no byte of it is in doubt; else the
                        // ordinary decoder goes over it and finds what it is.
                        if (found.reach <= at.produced && found.produced <= out_size - at.produced) {
                            fill_symbol_table(next.chunk->symbol_bytes, at.window());
                            const std::uint64_t offset = at.produced;
                            at.take(next.chunk->out + CHUNK_WINDOW, found.produced);
                            at.produced += found.produced;
                            if (positioned && at.produced > reserved) {
                                reserved = std::min(out_size, at.produced + reserve_ahead);
                                sink.reserve(reserved);
                            }
                            at.bit = base + found.end;
                            chunk_helpers::slot* const taken = next.chunk;
                            skip = 0;
                            unjudged_allowed = std::min(most, 2 * unjudged_allowed);
                            chunks.take_unjudged(at.gap_adler, at.gap_size);
                            at.gap_adler = 1;
                            at.gap_size = 0;
                            ++counted.taken;
                            // A lone helper's next chunk is posted before this
                            // one's resolving, which it does first, so that the
                            // helper is never left without work.
                            if (alone)
                                post_more();
                            helpers.post_resolve(taken, positioned ? &sink : nullptr, offset);
                        } else {
                            chunks.drop_unjudged();
                        }
                        continue;
                    }
                    pause_at = base + found.start;
                }
            }
        } else if (next_first < in_size) {
            // Every slot holds a taken chunk: the oldest goes out to free
            // one. Where no chunk is to be posted now, they go out in turn.
            if (chunks.taken() != 0 && !in_stored_data()) {
                write_oldest();
                continue;
            }
            if (at.bit <= header_bits)
                pause_at = header_bits + 1;  // the first block's end
            else if (!in_stored_data())
                pause_at = std::max(next_first * 8, at.bit + 1);
        }
        // In order, the ordinary decoder goes on after every byte before it.
        // Into a file, it goes on while taken chunks are still resolved and
        // written, its bytes at their offsets and their Adler-32 joined to
        // the chunks' later, and it pauses before the final block: the
        // trailer is checked once the sum of every byte before it is had.
        const bool whole = !positioned || final_next;
        if (whole) {
            write_all();
            at.join_gap();
        }
        source_from rest(source, at.bit / 8);
        positioned_writer at_offset(sink, at.produced);
        block_boundary paused;
        inflate_result result{inflate_status::ok, 0};
        bool went_on = false;
        try {
            went_on = inflater.inflate_part(rest, in_size, positioned ? at_offset : sink, out_size, windows, stop,
                                            at.boundary(whole), pause_at, !whole, in_stored_data(), paused, result);
        } catch (...) {
            // A taken chunk's failure comes first, as it would on one thread.
            const std::exception_ptr failure = std::current_exception();
            write_all();
            std::rethrow_exception(failure);
        }
        if (!went_on) {
            // The stream ends here: every chunk before it is written first.
            if (result.status != inflate_status::stopped)
                write_all();
            return result;
        }
        final_next = paused.final_next;
        at.move_to(paused, whole);
        ++counted.paused;
    }
}
