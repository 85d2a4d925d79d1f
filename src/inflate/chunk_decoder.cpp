// chunk_decoder.cpp: what is a piece's own: its output, 16-bit symbols after
// the markers of the 32 KiB before it, committed a whole block at a time;
// the search for its first block, from each place the block finder gives;
// and where decoding stopped, told as the piece's result. The blocks
// themselves are decoded by the stream's decoder (block_decoder.h), with
// every rule of the format it holds, from one input window that is the
// whole input.
#include "chunk_decoder.h"

#include "bit_reader.h"
#include "block_decoder.h"
#include "block_finder.h"
#include "huffman_tables.h"

#include <algorithm>

struct chunk_decoder::tables {
    block_tables blocks;
    block_finder finder;
};

namespace {

// A piece's room of symbols, as the block decoder writes it: never passed
// on, the markers before it, so that a match may always reach 32 KiB back.
// The lowest place a copy read from tells how far into the markers the
// piece reached. A block's symbols count only once it has ended whole.
class symbol_room {
public:
    using symbol = std::uint16_t;

    symbol_room(symbol* out, std::size_t capacity)
        : next(out), limit(out + capacity), start_(out), lowest_(out), committed_(out), committed_lowest_(out)
    {
    }

    bool next_window() { return false; }
    std::uint64_t reachable() const { return static_cast<std::uint64_t>(next - start_) + CHUNK_WINDOW; }
    fast_output<symbol> fast() const { return {next, limit, start_, CHUNK_WINDOW, lowest_}; }
    void fast_done(const fast_output<symbol>& output)
    {
        next = output.next;
        lowest_ = output.lowest;
    }
    void reached(const symbol* from) { lowest_ = std::min(lowest_, from); }
    void block_begins() {}
    void block_ended()
    {
        committed_ = next;
        committed_lowest_ = lowest_;
    }

    std::size_t produced() const { return static_cast<std::size_t>(committed_ - start_); }
    std::size_t reach() const
    {
        return static_cast<std::size_t>(start_ - std::min<const symbol*>(committed_lowest_, start_));
    }

    symbol* next;
    symbol* const limit;

private:
    symbol* const start_;
    const symbol* lowest_;
    symbol* committed_;
    const symbol* committed_lowest_;
};

void fill_markers(std::uint16_t* out)
{
    std::uint16_t* const window = out - CHUNK_WINDOW;
    for (std::size_t i = 0; i < CHUNK_WINDOW; ++i)
        window[i] = static_cast<std::uint16_t>(MARKER_BASE + i);
}

chunk_stop stop_of(step at)
{
    switch (at) {
    case step::paused: return chunk_stop::reached;
    case step::final_next: return chunk_stop::final_block;
    case step::room_full:
    case step::room_full_in_copy: return chunk_stop::no_room;
    case step::input_ended: return chunk_stop::input_end;
    default: return chunk_stop::damaged;
    }
}

// Blocks from bit `start` (below in_size * 8) on, as chunk_decoder
// describes; `stopped_at` is the bit where decoding stopped.
chunk_result decode_blocks(block_tables& tables, const unsigned char* in, std::size_t in_size, std::uint64_t start,
                           std::uint64_t stop_at, std::uint16_t* out, std::size_t out_capacity,
                           std::uint64_t& stopped_at)
{
    bit_reader input(nullptr);
    const auto first = static_cast<std::size_t>(start / 8);
    input.set_input(in + first, in_size - first, nullptr, nullptr, 0, 0, first);
    const auto used = static_cast<unsigned>(start % 8);
    input.need(used);
    input.drop(used);
    symbol_room room(out, out_capacity);
    block_decoder<symbol_room> decoder(tables, input, room);
    const step at = decoder.blocks(stop_at, true);
    stopped_at = input.bit_position();

    chunk_result result;
    result.start = start;
    result.end = decoder.boundary();
    result.stopped = stop_of(at);
    result.found = result.end != start;
    if (result.found) {
        result.produced = room.produced();
        result.reach = room.reach();
    }
    return result;
}

}  // namespace

chunk_decoder::chunk_decoder() : tables_(new tables)
{
    the_fixed_tables();
}

chunk_decoder::~chunk_decoder() = default;

chunk_result chunk_decoder::decode(const unsigned char* in, std::size_t in_size, std::uint64_t search_from,
                                   std::uint64_t search_to, std::uint64_t stop_at, std::uint16_t* out,
                                   std::size_t out_capacity, search_watch* watch)
{
    fill_markers(out);
    const std::uint64_t bit_size = std::uint64_t{in_size} * 8;
    search_to = std::min(search_to, bit_size);
    // Candidates whose first block fails may each decode far before they
    // do: the bits they take in all are bounded by a few times the range
    // searched, so that no input makes the search take more than a few
    // times a chunk's decoding. On zlib's output they take a few hundred
    // bits each, the table of a false header failing first.
    const std::uint64_t range = search_to > search_from ? search_to - search_from : 0;
    const std::uint64_t budget = 4 * range + (std::uint64_t{1} << 20);
    std::uint64_t spent = 0;
    // Offsets are tested a stretch at a time, so that a watcher's call to
    // give up is seen within a few tens of microseconds.
    constexpr std::uint64_t stretch = std::uint64_t{1} << 18;
    const auto given_up = [watch] { return watch != nullptr && watch->give_up.load(std::memory_order_relaxed); };
    // A stored block, which any bytes may follow, is never a piece's first:
    // one that random bytes seem to hold is followed by no block that
    // decodes, and from a true one on the blocks are copies, which the
    // entry's thread makes as fast itself. They are looked for a few KiB
    // at a time, never far past where the dynamic search stands, which
    // mostly ends within a few hundred bits: a look through the whole
    // range, a byte at a time, took an eighth of a helper's time on a stream
    // with none. `stored_at` is the first start from `at` on that is before
    // `stored_seen`, or `stored_seen` where none is.
    constexpr std::uint64_t stored_step = std::uint64_t{1} << 15;
    const block_finder& finder = tables_->finder;
    std::uint64_t stored_at = search_from;
    std::uint64_t stored_seen = search_from;
    for (std::uint64_t at = search_from; at < search_to && spent <= budget && !given_up();) {
        const std::uint64_t to = std::min(search_to, at + stretch);
        if (stored_at < at)
            stored_at = stored_seen = at;
        if (stored_at == stored_seen && stored_seen <= at) {
            const std::uint64_t look_to = std::min(to, stored_seen + stored_step);
            stored_at = finder.next_stored(in, in_size, stored_seen, look_to);
            stored_seen = look_to;
        }
        const std::uint64_t before = std::min(to, stored_at);
        const std::uint64_t dynamic_at = finder.next_candidate(in, in_size, at, before);
        const bool stored = dynamic_at == before && stored_at < stored_seen;
        at = stored ? stored_at : dynamic_at;
        if (!stored && at == before)
            continue;  // nothing before it: the search goes on from there
        if (watch != nullptr)
            watch->trying.store(at, std::memory_order_relaxed);
        // Stored blocks are stepped over, their lengths alone read: the
        // piece starts at the first block after a run of two or more, whose
        // two lengths, each checked by its complement, random bytes hardly
        // ever seem to hold (one alone, followed by a block of the fixed
        // codes, which any bits decode as, they do). A run that reaches past
        // the range ends the search.
        std::uint64_t start = at;
        if (stored) {
            unsigned count = 0;
            start = finder.stored_run_end(in, in_size, at, count);
            if (count >= 2 && start >= search_to)
                break;
            if (count < 2) {
                ++at;
                continue;
            }
        }
        std::uint64_t stopped_at = start;
        const chunk_result result =
            decode_blocks(tables_->blocks, in, in_size, start, stop_at, out, out_capacity, stopped_at);
        if (result.found)
            return result;
        if (watch != nullptr)
            watch->trying.store(SEARCHING, std::memory_order_relaxed);
        spent += stopped_at - at;
        ++at;
    }
    chunk_result none;
    none.start = none.end = std::min(std::max(search_from, search_to), bit_size);
    return none;
}

chunk_result chunk_decoder::decode_at(const unsigned char* in, std::size_t in_size, std::uint64_t start,
                                      std::uint64_t stop_at, std::uint16_t* out, std::size_t out_capacity)
{
    fill_markers(out);
    const std::uint64_t bit_size = std::uint64_t{in_size} * 8;
    if (start >= bit_size) {
        chunk_result none;
        none.start = none.end = bit_size;
        none.stopped = chunk_stop::input_end;
        return none;
    }
    std::uint64_t stopped_at = start;
    return decode_blocks(tables_->blocks, in, in_size, start, stop_at, out, out_capacity, stopped_at);
}
