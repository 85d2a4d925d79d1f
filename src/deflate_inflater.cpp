// deflate_inflater.cpp: inflating a zlib stream (RFC 1950, RFC 1951) with
// table-driven Huffman decoding, a fast loop for the body of a block and a
// careful one near the ends of the input and the room.
//
// What zlib's `uncompress` gives, and so what this gives, for a stream of
// `in_size` bytes and a room of `out_size` bytes (zlib 1.2.x, found by
// reading its documentation and by experiment against it):
//
// - The stream is decoded in one pass, in order; it ends in one of four ways:
//   its end (the Adler-32 check matched), an error, the input running out,
//   or needing to write a byte when the room is full.
// - The input runs out only when a step needs more bits than are left: the
//   header 16, a block header 3, a stored block's lengths 32 after the
//   bits up to a byte boundary are dropped, the code-length counts 14 and 3
//   for each code-length length, a code exactly its own length (the invalid
//   entry of a single one-bit code, or of a code with no lengths at all,
//   needs 1), a repeat code its code and extra bits together, a length's or
//   a distance's extra bits, the check 32 after the final block's end and a
//   byte boundary, a dictionary's id 32.
// - Errors, in the order they are met: the header's check (CMF*256+FLG a
//   multiple of 31), method 8, a window size of at most 2^15 (a smaller one
//   is accepted and does not limit distances), a dictionary flag (after its
//   id is read: a stream wanting a dictionary is damaged here); block type 3;
//   a stored block whose LEN is not the complement of NLEN; more than 286
//   literal/length or 30 distance codes declared; a code-length code that is
//   over-subscribed or incomplete (one with no lengths at all is accepted,
//   and reads every length as 0 from one bit each); a repeat of the previous
//   length with none before it, or any repeat past the declared codes; no
//   end-of-block length; a literal/length or distance code over-subscribed,
//   or incomplete unless it is a single code of one bit (a distance code
//   with no lengths at all is accepted); decoding an invalid code (the one
//   missing from a single one-bit code, fixed literal/length codes 286 and
//   287, fixed distance codes 30 and 31); a distance farther back than the
//   bytes produced so far; the check.
// - A full room stops the stream only where a byte is to be written: after
//   the room fills, the next symbol is still decoded, and after an end of
//   block the next block's header and tables and an empty stored block are
//   read, and the check after the final block; errors met there count. A
//   match met with no room stops before its distance is checked.
// - Bytes after the stream's end are ignored.
// - Statuses: the end gives `ok`. An error gives `data_error`, and so does
//   input running out while room is left. A full room, or input running out
//   with none left, gives `buffer_error`; it is "cut short" when one more
//   byte of room would have produced nothing because the input is used up
//   (a pending literal or match would produce; a pending stored copy would
//   not, once its input is gone). With no room at all, `uncompress` inflates
//   into one byte of its own: only a stream that ends there is `ok`, every
//   other outcome is `data_error`, and nothing counts as produced.
// - `produced` is every byte written before the stream stopped, including a
//   match's first part where the room ran out inside it.
#include "deflate_inflater.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRESK_ADLER_SSE2 1
#else
#define BRESK_ADLER_SSE2 0
#endif

namespace {

// --- Huffman tables ---------------------------------------------------------
//
// A table entry is 32 bits: the bits it consumes (0-7), a count of extra bits
// or, for a link, the sub-table's index bits (8-11), its kind (12-14), its
// value (16-30): a literal byte, a length or distance base, or where a link's
// sub-table starts; and bit 31 set for a literal alone, so that the commonest
// case is one test of the sign. A code longer than the root bits is found
// through a link: the root entry of its first root bits points at a
// sub-table indexed by the bits after them, all sub-tables of one table as
// wide as its longest code needs.
enum entry_kind : std::uint32_t {
    literal_entry = 0,
    length_entry = 1,
    end_of_block_entry = 2,
    link_entry = 3,
    invalid_entry = 4,
    distance_entry = 5,
};

constexpr std::uint32_t LITERAL_FLAG = 0x80000000u;

constexpr std::uint32_t make_entry(entry_kind kind, std::uint32_t bits, std::uint32_t extra, std::uint32_t value)
{
    return bits | (extra << 8) | (static_cast<std::uint32_t>(kind) << 12) | (value << 16) |
           (kind == literal_entry ? LITERAL_FLAG : 0);
}
inline bool is_literal(std::uint32_t entry) { return (entry & LITERAL_FLAG) != 0; }
inline unsigned entry_bits(std::uint32_t entry) { return entry & 0xff; }
inline unsigned entry_extra(std::uint32_t entry) { return (entry >> 8) & 0xf; }
inline std::uint32_t entry_kind_of(std::uint32_t entry) { return (entry >> 12) & 0x7; }
inline unsigned entry_value(std::uint32_t entry) { return (entry >> 16) & 0x7fff; }

constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned LITLEN_ROOT_BITS = 10;
constexpr unsigned DISTANCE_ROOT_BITS = 8;
constexpr unsigned CODELEN_ROOT_BITS = 7;
constexpr unsigned MAX_LITLEN_CODES = 288;   // the fixed code's; a block declares at most 286
constexpr unsigned MAX_DISTANCE_CODES = 32;  // the fixed code's; a block declares at most 30

// A complete code has at least two codes under every root entry that links,
// so at most half its codes' worth of sub-tables, each at most 2^(15 - root).
constexpr std::size_t LITLEN_TABLE_SIZE =
    (std::size_t{1} << LITLEN_ROOT_BITS) + (MAX_LITLEN_CODES / 2) * (std::size_t{1} << (MAX_CODE_BITS - LITLEN_ROOT_BITS));
constexpr std::size_t DISTANCE_TABLE_SIZE = (std::size_t{1} << DISTANCE_ROOT_BITS) +
                                            (MAX_DISTANCE_CODES / 2) *
                                                (std::size_t{1} << (MAX_CODE_BITS - DISTANCE_ROOT_BITS));
constexpr std::size_t CODELEN_TABLE_SIZE = std::size_t{1} << CODELEN_ROOT_BITS;

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a block gives its code-length code's lengths.
constexpr std::uint8_t codelen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class code_type { codelens, litlens, distances };

// What symbol `symbol` of a code of this type decodes to, with `bits` bits.
std::uint32_t symbol_entry(code_type type, unsigned symbol, unsigned bits)
{
    switch (type) {
    case code_type::codelens: return make_entry(literal_entry, bits, 0, symbol);
    case code_type::litlens:
        if (symbol < 256)
            return make_entry(literal_entry, bits, 0, symbol);
        if (symbol == 256)
            return make_entry(end_of_block_entry, bits, 0, 0);
        if (symbol < 286)
            return make_entry(length_entry, bits, length_extra[symbol - 257], length_base[symbol - 257]);
        return make_entry(invalid_entry, bits, 0, 0);  // 286 and 287, in the fixed code only
    case code_type::distances:
        if (symbol < 30)
            return make_entry(distance_entry, bits, distance_extra[symbol], distance_base[symbol]);
        return make_entry(invalid_entry, bits, 0, 0);  // 30 and 31, in the fixed code only
    }
    return make_entry(invalid_entry, bits, 0, 0);
}

// The first `bits` bits of a code, last first: codes are read from the
// stream most significant bit first, and the table is indexed by bits in the
// order they arrive.
unsigned reverse_bits(unsigned code, unsigned bits)
{
    static const auto reversed_bytes = [] {
        std::array<std::uint8_t, 256> table{};
        for (unsigned byte = 0; byte < 256; ++byte)
            for (unsigned bit = 0; bit < 8; ++bit)
                if ((byte >> bit) & 1)
                    table[byte] = static_cast<std::uint8_t>(table[byte] | (0x80u >> bit));
        return table;
    }();
    const unsigned reversed16 = (unsigned{reversed_bytes[code & 0xff]} << 8) | reversed_bytes[(code >> 8) & 0xff];
    return reversed16 >> (16 - bits);
}

// Builds the table of a canonical code from its lengths, refusing what zlib
// refuses: an over-subscribed code, and an incomplete one except a single
// one-bit code of literals/lengths or distances. A code with no lengths at
// all is accepted: every entry is then invalid and takes one bit, so that
// code lengths read as zeros and a distance is an error.
bool build_table(code_type type, const std::uint8_t* lengths, unsigned count, unsigned root, std::uint32_t* table)
{
    unsigned per_length[MAX_CODE_BITS + 1] = {};
    for (unsigned symbol = 0; symbol < count; ++symbol)
        ++per_length[lengths[symbol]];
    unsigned longest = MAX_CODE_BITS;
    while (longest > 0 && per_length[longest] == 0)
        --longest;

    const std::uint32_t missing = make_entry(invalid_entry, 1, 0, 0);
    const std::size_t root_size = std::size_t{1} << root;
    if (longest == 0) {
        std::fill(table, table + root_size, missing);
        return true;
    }
    int left = 1;
    for (unsigned bits = 1; bits <= MAX_CODE_BITS; ++bits) {
        left = 2 * left - static_cast<int>(per_length[bits]);
        if (left < 0)
            return false;  // over-subscribed
    }
    if (left > 0 && (type == code_type::codelens || longest != 1))
        return false;  // incomplete

    // Only the lone one-bit code leaves root entries unfilled.
    if (left > 0)
        std::fill(table, table + root_size, missing);
    unsigned next_code[MAX_CODE_BITS + 2] = {};
    for (unsigned bits = 1, code = 0; bits <= MAX_CODE_BITS; ++bits) {
        code = (code + (bits > 1 ? per_length[bits - 1] : 0)) << 1;
        next_code[bits] = code;
    }
    // Symbols in the order of their codes: by length, then by symbol. Codes
    // longer than the root that share their first root bits are then next
    // to each other, so each sub-table is filled in one run.
    unsigned offset[MAX_CODE_BITS + 2] = {};
    for (unsigned bits = 1; bits <= MAX_CODE_BITS; ++bits)
        offset[bits + 1] = offset[bits] + per_length[bits];
    std::uint16_t sorted[MAX_LITLEN_CODES];
    for (unsigned symbol = 0; symbol < count; ++symbol)
        if (lengths[symbol] != 0)
            sorted[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    const unsigned coded = count - per_length[0];

    // Sub-tables are as wide as the longest code needs beyond the root.
    const unsigned sub_bits = longest > root ? longest - root : 0;
    std::size_t next_sub = root_size;
    unsigned open_prefix = ~0u;
    std::uint32_t* sub = nullptr;
    for (unsigned i = 0; i < coded; ++i) {
        const unsigned symbol = sorted[i];
        const unsigned bits = lengths[symbol];
        const unsigned code = reverse_bits(next_code[bits]++, bits);
        if (bits <= root) {
            const std::uint32_t entry = symbol_entry(type, symbol, bits);
            for (std::size_t at = code; at < root_size; at += std::size_t{1} << bits)
                table[at] = entry;
            continue;
        }
        const unsigned prefix = code & ((1u << root) - 1);
        if (prefix != open_prefix) {
            open_prefix = prefix;
            table[prefix] = make_entry(link_entry, root, sub_bits, static_cast<std::uint32_t>(next_sub));
            sub = table + next_sub;
            next_sub += std::size_t{1} << sub_bits;
        }
        const std::uint32_t entry = symbol_entry(type, symbol, bits - root);
        for (std::size_t at = code >> root; at < (std::size_t{1} << sub_bits); at += std::size_t{1} << (bits - root))
            sub[at] = entry;
    }
    return true;
}

struct fixed_tables {
    std::uint32_t litlen[LITLEN_TABLE_SIZE];
    std::uint32_t distance[DISTANCE_TABLE_SIZE];

    fixed_tables()
    {
        std::uint8_t lengths[MAX_LITLEN_CODES];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        build_table(code_type::litlens, lengths, MAX_LITLEN_CODES, LITLEN_ROOT_BITS, litlen);
        std::fill(lengths, lengths + MAX_DISTANCE_CODES, 5);
        build_table(code_type::distances, lengths, MAX_DISTANCE_CODES, DISTANCE_ROOT_BITS, distance);
    }
};

const fixed_tables& the_fixed_tables()
{
    static const fixed_tables tables;
    return tables;
}

// --- Adler-32 -----------------------------------------------------------------

constexpr std::uint32_t ADLER_MODULUS = 65521;

// A row of 16 bytes at a time, for up to ADLER_BLOCK bytes, then folded into
// the two sums: over n bytes starting with sums a and b, b grows by n*a plus
// each byte weighted by how many bytes, itself included, stand from it to
// the end. The block keeps every 32-bit partial sum from overflowing.
constexpr std::size_t ADLER_ROW = 16;
constexpr std::size_t ADLER_BLOCK = ADLER_ROW * 256;

std::uint32_t update_adler32(std::uint32_t adler, const unsigned char* bytes, std::size_t size)
{
    std::uint64_t a = adler & 0xffff;
    std::uint64_t b = adler >> 16;
    while (size >= ADLER_ROW) {
        const std::size_t block = std::min(size, ADLER_BLOCK) / ADLER_ROW * ADLER_ROW;
        std::uint64_t sum = 0;     // the bytes' sum
        std::uint64_t earlier = 0; // for each row, the sum of the rows before it
        std::uint64_t weight = 0;  // each byte times 16 minus its place in its row
#if BRESK_ADLER_SSE2
        const __m128i zero = _mm_setzero_si128();
        const __m128i first_half = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i second_half = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i sums = zero;
        __m128i earlier_sums = zero;
        __m128i weighted = zero;
        for (std::size_t row = 0; row < block; row += ADLER_ROW) {
            const __m128i bytes16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + row));
            earlier_sums = _mm_add_epi32(earlier_sums, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(bytes16, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(bytes16, zero), first_half));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(bytes16, zero), second_half));
        }
        alignas(16) std::uint32_t lanes[3][4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), sums);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), earlier_sums);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
        for (unsigned lane = 0; lane < 4; ++lane) {
            sum += lanes[0][lane];
            earlier += lanes[1][lane];
            weight += lanes[2][lane];
        }
#else
        for (std::size_t row = 0; row < block; row += ADLER_ROW) {
            earlier += sum;
            for (std::size_t i = 0; i < ADLER_ROW; ++i) {
                sum += bytes[row + i];
                weight += (ADLER_ROW - i) * std::uint64_t{bytes[row + i]};
            }
        }
#endif
        b = (b + block * a + ADLER_ROW * earlier + weight) % ADLER_MODULUS;
        a = (a + sum) % ADLER_MODULUS;
        bytes += block;
        size -= block;
    }
    for (std::size_t i = 0; i < size; ++i) {
        a += bytes[i];
        b += a;
    }
    return static_cast<std::uint32_t>(((b % ADLER_MODULUS) << 16) | (a % ADLER_MODULUS));
}

// --- the decoder ----------------------------------------------------------------

inline std::uint64_t load_le64(const unsigned char* bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || defined(_M_X64) || defined(_M_IX86)
    // One load where the machine's order is the stream's.
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
#else
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
#endif
}

inline void copy8(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 8); }

inline void copy16(unsigned char* to, const unsigned char* from)
{
    unsigned char pair[16];
    std::memcpy(pair, from, 16);
    std::memcpy(to, pair, 16);
}

// How a stream stopped.
enum class ending { stream_end, error, check_error, input_ended, full, full_copy, stopped };

// The fast loop runs while the input window holds this many bytes past the
// current one (a symbol takes at most two refills, each reading 8 bytes and
// advancing at most 7) and the room in the output window holds two literals,
// a longest match and the 31 bytes that its 32-byte copies may write past
// its end.
constexpr std::size_t FAST_INPUT_MARGIN = 32;
constexpr std::size_t FAST_OUTPUT_MARGIN = 258 + 32 + 8;

}  // namespace

struct deflate_inflater::tables {
    std::uint32_t litlen[LITLEN_TABLE_SIZE];
    std::uint32_t distance[DISTANCE_TABLE_SIZE];
    std::uint32_t codelens[CODELEN_TABLE_SIZE];
    std::uint8_t lengths[286 + 30];
};

namespace {

class decoder {
public:
    decoder(deflate_inflater::tables& tables, const stop_check* stop) : tables_(tables), stop_(stop) {}

    // The input: a first window's bytes, and where the rest comes from.
    void set_input(const unsigned char* bytes, std::size_t size, inflate_source* source, unsigned char* window,
                   std::size_t window_size, std::uint64_t left)
    {
        in_ = bytes;
        in_end_ = bytes + size;
        source_ = source;
        in_window_ = window;
        in_window_size_ = window_size;
        in_left_ = left;
    }

    // The room: `room` bytes in all, through a window of `window_size` bytes
    // at `window` (with OUTPUT_HISTORY_SIZE bytes before it where `sink` is
    // given), passed on to `sink` whenever it fills.
    void set_output(unsigned char* window, std::size_t window_size, std::uint64_t room, inflate_sink* sink)
    {
        window_ = window;
        window_size_ = window_size;
        sink_ = sink;
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(room, window_size));
        out_ = window;
        limit_ = window + first;
        room_after_ = room - first;
        checked_ = window;
    }

    ending run();
    // What the last window holds goes on too.
    void pass_on_last_window()
    {
        if (out_ != window_)
            sink_->write(window_, static_cast<std::size_t>(out_ - window_));
    }
    std::uint64_t produced() const { return produced_before_ + static_cast<std::uint64_t>(out_ - window_); }
    // After `full`: whether the input is used up, bits included.
    bool input_used_up() const { return bit_count_ == 0 && in_ == in_end_ && in_left_ == 0; }

private:
    // --- input, a bit at a time where it may run out ---
    bool next_input_window()
    {
        if (in_left_ == 0)
            return false;
        if (stop_ != nullptr && (*stop_)()) {
            stopped_ = true;
            return false;
        }
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, in_window_size_));
        source_->read(in_window_, size);
        in_left_ -= size;
        in_ = in_window_;
        in_end_ = in_window_ + size;
        return true;
    }
    // Makes at least `count` (at most 32) bits ready; false where the input ends first.
    bool need(unsigned count)
    {
        while (bit_count_ < count) {
            if (in_ == in_end_ && !next_input_window())
                return false;
            bits_ |= std::uint64_t{*in_++} << bit_count_;
            bit_count_ += 8;
        }
        return true;
    }
    unsigned peek(unsigned count) const { return static_cast<unsigned>(bits_ & ((std::uint64_t{1} << count) - 1)); }
    void drop(unsigned count)
    {
        bits_ >>= count;
        bit_count_ -= count;
    }
    // Finds the next code's entry and how many bits it takes, fetching bits
    // until the code is whole; false where the input ends first.
    bool decode(const std::uint32_t* table, unsigned root, std::uint32_t& entry, unsigned& bits)
    {
        for (;;) {
            std::uint32_t found = table[peek(root)];
            unsigned wanted = entry_bits(found);
            if (entry_kind_of(found) == link_entry) {
                if (bit_count_ >= root) {
                    found = table[entry_value(found) + ((bits_ >> root) & ((1u << entry_extra(found)) - 1))];
                    wanted = root + entry_bits(found);
                } else {
                    wanted = root + 1;
                }
            }
            if (wanted <= bit_count_) {
                entry = found;
                bits = wanted;
                return true;
            }
            if (in_ == in_end_ && !next_input_window())
                return false;
            bits_ |= std::uint64_t{*in_++} << bit_count_;
            bit_count_ += 8;
        }
    }

    // --- output ---
    // Where the room in this window is used up: passes the window on and
    // starts the next, with the last 32 KiB kept before it. False where the
    // room is full or a stop was asked.
    bool next_output_window()
    {
        if (room_after_ == 0)
            return false;
        if (stop_ != nullptr && (*stop_)()) {
            stopped_ = true;
            return false;
        }
        adler_ = update_adler32(adler_, checked_, static_cast<std::size_t>(out_ - checked_));
        sink_->write(window_, static_cast<std::size_t>(out_ - window_));
        produced_before_ += static_cast<std::uint64_t>(out_ - window_);
        const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(produced_before_, OUTPUT_HISTORY_SIZE));
        std::memmove(window_ - keep, out_ - keep, keep);
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(room_after_, window_size_));
        room_after_ -= size;
        out_ = window_;
        limit_ = window_ + size;
        checked_ = window_;
        return true;
    }

    ending header();
    ending stored_block();
    ending dynamic_tables();
    ending huffman_block(const std::uint32_t* litlen, const std::uint32_t* distance);
    ending fast_loop(const std::uint32_t* litlen, const std::uint32_t* distance);
    ending trailer();

    deflate_inflater::tables& tables_;
    const stop_check* stop_;
    bool stopped_ = false;

    const unsigned char* in_ = nullptr;
    const unsigned char* in_end_ = nullptr;
    inflate_source* source_ = nullptr;
    unsigned char* in_window_ = nullptr;
    std::size_t in_window_size_ = 0;
    std::uint64_t in_left_ = 0;
    // Bits taken from the input and not yet used; none above bit_count_.
    std::uint64_t bits_ = 0;
    unsigned bit_count_ = 0;

    unsigned char* window_ = nullptr;
    std::size_t window_size_ = 0;
    unsigned char* out_ = nullptr;
    unsigned char* limit_ = nullptr;      // the end of the room in this window
    std::uint64_t room_after_ = 0;        // room beyond this window
    std::uint64_t produced_before_ = 0;   // bytes passed on before this window
    inflate_sink* sink_ = nullptr;
    const unsigned char* checked_ = nullptr;  // bytes before it are in adler_
    std::uint32_t adler_ = 1;
};

ending decoder::run()
{
    ending end = header();
    if (end != ending::stream_end)
        return stopped_ ? ending::stopped : end;
    bool last = false;
    while (!last) {
        if (!need(3))
            return stopped_ ? ending::stopped : ending::input_ended;
        last = peek(1) != 0;
        const unsigned type = peek(3) >> 1;
        drop(3);
        if (type == 0) {
            end = stored_block();
        } else if (type == 1) {
            end = huffman_block(the_fixed_tables().litlen, the_fixed_tables().distance);
        } else if (type == 2) {
            end = dynamic_tables();
            if (end == ending::stream_end)
                end = huffman_block(tables_.litlen, tables_.distance);
        } else {
            end = ending::error;  // invalid block type
        }
        if (end != ending::stream_end)
            return stopped_ ? ending::stopped : end;
    }
    end = trailer();
    return stopped_ ? ending::stopped : end;
}

// `stream_end` from the steps below means "go on".
ending decoder::header()
{
    if (!need(16))
        return ending::input_ended;
    const unsigned cmf = peek(8);
    const unsigned flg = peek(16) >> 8;
    drop(16);
    if ((cmf * 256 + flg) % 31 != 0)
        return ending::error;  // incorrect header check
    if ((cmf & 0xf) != 8)
        return ending::error;  // unknown compression method
    if ((cmf >> 4) + 8 > 15)
        return ending::error;  // invalid window size
    if ((flg & 0x20) != 0) {
        // A preset dictionary: its id is read, then the stream cannot go on.
        if (!need(32))
            return ending::input_ended;
        return ending::error;
    }
    return ending::stream_end;
}

ending decoder::stored_block()
{
    drop(bit_count_ & 7);
    if (!need(32))
        return ending::input_ended;
    unsigned left = peek(16);
    if (left != (~(peek(32) >> 16) & 0xffff))
        return ending::error;  // invalid stored block lengths
    drop(32);
    while (left != 0) {
        if (out_ == limit_ && !next_output_window())
            return ending::full_copy;
        if (bit_count_ != 0) {
            // Whole bytes already taken into the bit buffer come first.
            *out_++ = static_cast<unsigned char>(peek(8));
            drop(8);
            --left;
            continue;
        }
        if (in_ == in_end_ && !next_input_window())
            return ending::input_ended;
        const std::size_t size = std::min({static_cast<std::size_t>(left), static_cast<std::size_t>(in_end_ - in_),
                                           static_cast<std::size_t>(limit_ - out_)});
        std::memcpy(out_, in_, size);
        out_ += size;
        in_ += size;
        left -= static_cast<unsigned>(size);
    }
    return ending::stream_end;
}

ending decoder::dynamic_tables()
{
    if (!need(14))
        return ending::input_ended;
    const unsigned litlens = peek(5) + 257;
    const unsigned distances = (peek(10) >> 5) + 1;
    const unsigned codelens = (peek(14) >> 10) + 4;
    drop(14);
    if (litlens > 286 || distances > 30)
        return ending::error;  // too many length or distance symbols

    std::uint8_t codelen_lengths[19] = {};
    for (unsigned i = 0; i < codelens; ++i) {
        if (!need(3))
            return ending::input_ended;
        codelen_lengths[codelen_order[i]] = static_cast<std::uint8_t>(peek(3));
        drop(3);
    }
    if (!build_table(code_type::codelens, codelen_lengths, 19, CODELEN_ROOT_BITS, tables_.codelens))
        return ending::error;  // invalid code lengths set

    std::uint8_t* lengths = tables_.lengths;
    const unsigned total = litlens + distances;
    for (unsigned have = 0; have < total;) {
        std::uint32_t entry = 0;
        unsigned bits = 0;
        if (!decode(tables_.codelens, CODELEN_ROOT_BITS, entry, bits))
            return ending::input_ended;
        const unsigned symbol = entry_value(entry);
        if (symbol < 16) {
            drop(bits);
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        // A repeat: its extra bits are needed before it is judged.
        const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (!need(bits + extra))
            return ending::input_ended;
        drop(bits);
        if (symbol == 16 && have == 0)
            return ending::error;  // invalid bit length repeat
        const std::uint8_t repeated = symbol == 16 ? lengths[have - 1] : 0;
        const unsigned count = peek(extra) + (symbol == 18 ? 11 : 3);
        drop(extra);
        if (have + count > total)
            return ending::error;  // invalid bit length repeat
        std::fill(lengths + have, lengths + have + count, repeated);
        have += count;
    }
    if (lengths[256] == 0)
        return ending::error;  // invalid code -- missing end-of-block
    if (!build_table(code_type::litlens, lengths, litlens, LITLEN_ROOT_BITS, tables_.litlen))
        return ending::error;  // invalid literal/lengths set
    if (!build_table(code_type::distances, lengths + litlens, distances, DISTANCE_ROOT_BITS, tables_.distance))
        return ending::error;  // invalid distances set
    return ending::stream_end;
}

// The body of a block while both windows have margin: whole symbols, each
// with at most two refills of the bit buffer. Returns `stream_end` at the end
// of the block, `error` at an invalid code or distance, `full` (meaning "no
// margin left") for the careful loop to go on.
ending decoder::fast_loop(const std::uint32_t* litlen, const std::uint32_t* distance)
{
    const unsigned char* in = in_;
    const unsigned char* const in_last = in_end_ - FAST_INPUT_MARGIN;
    unsigned char* out = out_;
    unsigned char* const out_last = limit_ - FAST_OUTPUT_MARGIN;
    std::uint64_t bits = bits_;
    unsigned count = bit_count_;
    // Bytes produced before the window: a distance may reach back over them.
    const std::uint64_t before = produced_before_;
    constexpr std::uint64_t litlen_mask = (1u << LITLEN_ROOT_BITS) - 1;
    constexpr std::uint64_t distance_mask = (1u << DISTANCE_ROOT_BITS) - 1;
    // At least 56 bits: a literal/length code and its extra bits and a
    // distance code and its extra bits take at most 48.
    const auto refill = [&] {
        bits |= load_le64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    const auto consume = [&](unsigned used) {
        bits >>= used;
        count -= used;
    };
    ending end = ending::full;
    while (in <= in_last && out <= out_last) {
        refill();
        std::uint32_t entry = litlen[bits & litlen_mask];
        if (is_literal(entry)) {
            // Up to three literals from one refill: each code takes at most 15 bits.
            consume(entry_bits(entry));
            *out++ = static_cast<unsigned char>(entry_value(entry));
            entry = litlen[bits & litlen_mask];
            if (is_literal(entry)) {
                consume(entry_bits(entry));
                *out++ = static_cast<unsigned char>(entry_value(entry));
                entry = litlen[bits & litlen_mask];
                if (is_literal(entry)) {
                    consume(entry_bits(entry));
                    *out++ = static_cast<unsigned char>(entry_value(entry));
                    continue;
                }
            }
            // The code's own bits are ready; a refill adds those after it.
            refill();
        }
        if (entry_kind_of(entry) == link_entry) {
            consume(LITLEN_ROOT_BITS);
            entry = litlen[entry_value(entry) + (bits & ((1u << entry_extra(entry)) - 1))];
            if (is_literal(entry)) {
                consume(entry_bits(entry));
                *out++ = static_cast<unsigned char>(entry_value(entry));
                continue;
            }
        }
        const std::uint32_t kind = entry_kind_of(entry);
        if (kind != length_entry) {
            if (kind == end_of_block_entry) {
                consume(entry_bits(entry));
                end = ending::stream_end;
            } else {
                end = ending::error;  // invalid literal/length code
            }
            break;
        }
        consume(entry_bits(entry));
        const unsigned size =
            entry_value(entry) + static_cast<unsigned>(bits & ((1u << entry_extra(entry)) - 1));
        consume(entry_extra(entry));

        entry = distance[bits & distance_mask];
        if (entry_kind_of(entry) == link_entry) {
            consume(DISTANCE_ROOT_BITS);
            entry = distance[entry_value(entry) + (bits & ((1u << entry_extra(entry)) - 1))];
        }
        if (entry_kind_of(entry) != distance_entry) {
            end = ending::error;  // invalid distance code
            break;
        }
        consume(entry_bits(entry));
        const std::size_t back =
            entry_value(entry) + static_cast<std::size_t>(bits & ((1u << entry_extra(entry)) - 1));
        consume(entry_extra(entry));
        if (back > before + static_cast<std::uint64_t>(out - window_)) {
            end = ending::error;  // invalid distance too far back
            break;
        }

        const unsigned char* from = out - back;
        unsigned char* const stop = out + size;
        if (back >= 16) {
            copy16(out, from);
            copy16(out + 16, from + 16);
            while (out + 32 < stop) {
                out += 32;
                from += 32;
                copy16(out, from);
                copy16(out + 16, from + 16);
            }
        } else if (back >= 8) {
            do {
                copy8(out, from);
                out += 8;
                from += 8;
            } while (out < stop);
        } else if (back == 1) {
            const std::uint64_t repeated = 0x0101010101010101ull * *from;
            do {
                std::memcpy(out, &repeated, 8);
                out += 8;
            } while (out < stop);
        } else {
            do
                *out++ = *from++;
            while (out < stop);
        }
        out = stop;
    }
    // Back to whole bytes: bits read ahead go back to the input.
    in -= count >> 3;
    count &= 7;
    bits &= (std::uint64_t{1} << count) - 1;
    in_ = in;
    out_ = out;
    bits_ = bits;
    bit_count_ = count;
    return end;
}

ending decoder::huffman_block(const std::uint32_t* litlen, const std::uint32_t* distance)
{
    for (;;) {
        if (in_end_ - in_ >= static_cast<std::ptrdiff_t>(FAST_INPUT_MARGIN) + 1 &&
            limit_ - out_ >= static_cast<std::ptrdiff_t>(FAST_OUTPUT_MARGIN)) {
            const ending end = fast_loop(litlen, distance);
            if (end != ending::full)
                return end;
        }
        // One symbol, with every bit it needs counted.
        std::uint32_t entry = 0;
        unsigned bits = 0;
        if (!decode(litlen, LITLEN_ROOT_BITS, entry, bits))
            return ending::input_ended;
        const std::uint32_t kind = entry_kind_of(entry);
        if (kind == invalid_entry)
            return ending::error;  // invalid literal/length code
        drop(bits);
        if (kind == end_of_block_entry)
            return ending::stream_end;
        if (kind == literal_entry) {
            if (out_ == limit_ && !next_output_window())
                return ending::full;
            *out_++ = static_cast<unsigned char>(entry_value(entry));
            continue;
        }
        if (!need(entry_extra(entry)))
            return ending::input_ended;
        unsigned size = entry_value(entry) + peek(entry_extra(entry));
        drop(entry_extra(entry));
        if (!decode(distance, DISTANCE_ROOT_BITS, entry, bits))
            return ending::input_ended;
        if (entry_kind_of(entry) == invalid_entry)
            return ending::error;  // invalid distance code
        drop(bits);
        if (!need(entry_extra(entry)))
            return ending::input_ended;
        const std::size_t back = entry_value(entry) + peek(entry_extra(entry));
        drop(entry_extra(entry));
        if (out_ == limit_ && !next_output_window())
            return ending::full;
        if (back > produced())
            return ending::error;  // invalid distance too far back
        for (; size != 0; --size) {
            if (out_ == limit_ && !next_output_window())
                return ending::full;
            *out_ = *(out_ - back);
            ++out_;
        }
    }
}

ending decoder::trailer()
{
    drop(bit_count_ & 7);
    if (!need(32))
        return ending::input_ended;
    const auto stored = static_cast<std::uint32_t>(bits_);
    const std::uint32_t expected = (stored >> 24) | ((stored >> 8) & 0xff00) | ((stored << 8) & 0xff0000) |
                                   (stored << 24);
    adler_ = update_adler32(adler_, checked_, static_cast<std::size_t>(out_ - checked_));
    checked_ = out_;
    return expected == adler_ ? ending::stream_end : ending::check_error;
}

// An output that goes nowhere: with no room at all, `uncompress` inflates
// into one byte of its own.
class no_sink : public inflate_sink {
public:
    void write(const unsigned char*, std::size_t) override {}
};

inflate_result result_of(const decoder& stream, ending end, std::uint64_t out_size)
{
    if (end == ending::stream_end)
        return {inflate_status::ok, out_size != 0 ? stream.produced() : 0};
    if (end == ending::stopped)
        return {inflate_status::stopped, out_size != 0 ? stream.produced() : 0};
    if (out_size == 0)
        return {inflate_status::data_error, 0};
    const std::uint64_t produced = stream.produced();
    const bool room_left = produced < out_size;
    inflate_result result{inflate_status::data_error, produced};
    switch (end) {
    case ending::check_error: result.check_failed = !room_left; break;
    case ending::input_ended:
        if (!room_left) {
            result.status = inflate_status::buffer_error;
            result.cut_short = true;
        }
        break;
    case ending::full: result.status = inflate_status::buffer_error; break;
    case ending::full_copy:
        result.status = inflate_status::buffer_error;
        result.cut_short = stream.input_used_up();
        break;
    default: break;
    }
    return result;
}

}  // namespace

deflate_inflater::deflate_inflater() = default;
deflate_inflater::~deflate_inflater() = default;

bool deflate_inflater::prepare()
{
    if (!tables_)
        tables_.reset(new (std::nothrow) tables);
    return tables_ != nullptr;
}

inflate_result deflate_inflater::inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                                         std::uint64_t out_size, const inflate_windows& windows,
                                         const stop_check* stop)
{
    if (!prepare())
        return {inflate_status::memory_error, 0};
    if (stop != nullptr && (*stop)())
        return {inflate_status::stopped, 0};
    decoder stream(*tables_, stop);
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(in_size, windows.in_size));
    if (first != 0)
        source.read(windows.in, first);
    stream.set_input(windows.in, first, &source, windows.in, windows.in_size, in_size - first);
    unsigned char no_room[1];
    no_sink nowhere;
    if (out_size != 0)
        stream.set_output(windows.out, windows.out_size, out_size, &sink);
    else
        stream.set_output(no_room, 1, 1, &nowhere);
    const ending end = stream.run();
    if (end != ending::stopped)
        stream.pass_on_last_window();
    return result_of(stream, end, out_size);
}

inflate_result deflate_inflater::inflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                         std::size_t out_size)
{
    if (!tables_) {
        tables_.reset(new (std::nothrow) tables);
        if (!tables_)
            return {inflate_status::memory_error, 0};
    }
    decoder stream(*tables_, nullptr);
    stream.set_input(in, in_size, nullptr, nullptr, 0, 0);
    unsigned char no_room[1];
    no_sink nowhere;
    if (out_size != 0)
        stream.set_output(out, out_size, out_size, &nowhere);
    else
        stream.set_output(no_room, 1, 1, &nowhere);
    return result_of(stream, stream.run(), out_size);
}

inflate_result inflate_buffer(const unsigned char* in, std::size_t in_size, unsigned char* out,
                              std::size_t out_size)
{
    thread_local deflate_inflater inflater;
    return inflater.inflate(in, in_size, out, out_size);
}
