// huffman_tables.cpp: building the decoding table of a canonical code in the
// order of its codes, without clearing it first, and the fixed code's tables.
#include "huffman_tables.h"

#include <algorithm>
#include <array>

const std::uint8_t CODELEN_ORDER[CODELEN_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

constexpr unsigned SORT_RUNS = 4;

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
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


// The highest set bit of a nonzero value.
unsigned highest_bit(unsigned value)
{
#if defined(__GNUC__)
    return 31 - static_cast<unsigned>(__builtin_clz(value));
#else
    unsigned bit = 0;
    while (value >>= 1)
        ++bit;
    return bit;
#endif
}

// Fills the root of a complete code's table with its codes of at most
// `root` bits, shortest first: each code takes one entry of a table as wide
// as its length, and the table is doubled by a copy of itself before the
// next length, so that each root entry is written by a copy rather than by
// a loop over its code's places. `index` runs over the codes bit-reversed,
// as the table is indexed. The root entries of longer codes' first bits are
// left to their links. False where no code is longer than the root; else
// `first_long` is where the longer ones start in `sorted`.
bool fill_root(code_type type, const std::uint16_t* sorted, const unsigned* per_length, unsigned root,
               std::uint32_t* table, unsigned& first_long)
{
    unsigned length = 1;
    while (per_length[length] == 0)
        ++length;
    unsigned i = 0;
    if (length <= root) {
        std::size_t size = std::size_t{1} << length;
        unsigned index = 0;
        for (;;) {
            for (unsigned left = per_length[length]; left != 0; --left) {
                table[index] = symbol_entry(type, sorted[i++], length);
                if (index == size - 1) {
                    // The last code of all: copy up to the root's width.
                    for (; size < (std::size_t{1} << root); size <<= 1)
                        std::copy(table, table + size, table + size);
                    return false;
                }
                // The next code, bit-reversed: one added at the top carries
                // down over the ones to the highest zero.
                const unsigned top_zero = 1u << highest_bit(index ^ static_cast<unsigned>(size - 1));
                index = (index & (top_zero - 1)) | top_zero;
            }
            if (length == root)
                break;
            std::copy(table, table + size, table + size);
            size <<= 1;
            ++length;
        }
    }
    first_long = i;
    return true;
}

}  // namespace

bool build_table(code_type type, const std::uint8_t* lengths, unsigned count, unsigned root, std::uint32_t* table)
{
    // The symbols are counted, and below sorted, in runs over quarters of
    // them, each with counters of its own: within one run, each increment
    // of a length's counter waits for the one before it to pass through
    // memory, and four such chains overlap.
    const unsigned quarter = count / SORT_RUNS;
    unsigned run_counts[SORT_RUNS][MAX_CODE_BITS + 1] = {};
    for (unsigned i = 0; i < quarter; ++i)
        for (unsigned run = 0; run < SORT_RUNS; ++run)
            ++run_counts[run][lengths[run * quarter + i]];
    for (unsigned symbol = SORT_RUNS * quarter; symbol < count; ++symbol)
        ++run_counts[SORT_RUNS - 1][lengths[symbol]];
    unsigned per_length[MAX_CODE_BITS + 1];
    for (unsigned bits = 0; bits <= MAX_CODE_BITS; ++bits) {
        per_length[bits] = 0;
        for (unsigned run = 0; run < SORT_RUNS; ++run)
            per_length[bits] += run_counts[run][bits];
    }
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

    unsigned next_code[MAX_CODE_BITS + 2] = {};
    for (unsigned bits = 1, code = 0; bits <= MAX_CODE_BITS; ++bits) {
        code = (code + (bits > 1 ? per_length[bits - 1] : 0)) << 1;
        next_code[bits] = code;
    }
    // Symbols in the order of their codes: by length, then by symbol. Codes
    // longer than the root that share their first root bits are then next
    // to each other, so each sub-table is filled in one run.
    // The unused symbols (length 0) go first, with no test, and are skipped.
    // Each run's symbols of a length follow the earlier runs' ones.
    unsigned offset[SORT_RUNS][MAX_CODE_BITS + 1];
    for (unsigned bits = 0, start = 0; bits <= MAX_CODE_BITS; start += per_length[bits++]) {
        offset[0][bits] = start;
        for (unsigned run = 1; run < SORT_RUNS; ++run)
            offset[run][bits] = offset[run - 1][bits] + run_counts[run - 1][bits];
    }
    std::uint16_t all_sorted[MAX_LITLEN_CODES];
    for (unsigned i = 0; i < quarter; ++i) {
        for (unsigned run = 0; run < SORT_RUNS; ++run) {
            const unsigned symbol = run * quarter + i;
            all_sorted[offset[run][lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
        }
    }
    for (unsigned symbol = SORT_RUNS * quarter; symbol < count; ++symbol)
        all_sorted[offset[SORT_RUNS - 1][lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    const std::uint16_t* const sorted = all_sorted + per_length[0];
    const unsigned coded = count - per_length[0];

    unsigned first_long = 0;  // the first of `sorted` longer than the root
    if (left > 0) {
        // The lone one-bit code: the other half of the root is invalid.
        std::fill(table, table + root_size, missing);
        const std::uint32_t entry = symbol_entry(type, sorted[0], 1);
        for (std::size_t at = 0; at < root_size; at += 2)
            table[at] = entry;
        return true;
    }
    if (!fill_root(type, sorted, per_length, root, table, first_long))
        return true;  // no code is longer than the root
    // Sub-tables are as wide as the longest code needs beyond the root.
    const unsigned sub_bits = longest > root ? longest - root : 0;
    std::size_t next_sub = root_size;
    unsigned open_prefix = ~0u;
    std::uint32_t* sub = nullptr;
    for (unsigned i = first_long; i < coded; ++i) {
        const unsigned symbol = sorted[i];
        const unsigned bits = lengths[symbol];
        const unsigned code = reverse_bits(next_code[bits]++, bits);
        const unsigned prefix = code & ((1u << root) - 1);
        if (prefix != open_prefix) {
            open_prefix = prefix;
            table[prefix] = make_link(root, sub_bits, static_cast<std::uint32_t>(next_sub));
            sub = table + next_sub;
            next_sub += std::size_t{1} << sub_bits;
        }
        const std::uint32_t entry = symbol_entry(type, symbol, bits - root);
        for (std::size_t at = code >> root; at < (std::size_t{1} << sub_bits); at += std::size_t{1} << (bits - root))
            sub[at] = entry;
    }
    return true;
}

fixed_tables::fixed_tables()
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

const fixed_tables& the_fixed_tables()
{
    static const fixed_tables tables;
    return tables;
}
