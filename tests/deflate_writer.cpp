// deflate_writer.cpp: the bit order, codes and block layouts of RFC 1951, written.
#include "deflate_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <stdexcept>

namespace {

constexpr unsigned max_code_length = 15;
constexpr unsigned end_of_block = 256;

// RFC 1951 3.2.5: length symbols 257..285 and distance codes 0..29.
constexpr std::array<unsigned, 29> length_base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<unsigned, 29> length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Each base is the one before plus the span of its extra bits, so the ranges meet without gaps;
// code 29 with 13 extra bits covers 24577..32768.
constexpr std::array<unsigned, 30> distance_base{1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                 33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<unsigned, 30> distance_extra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which HCLEN code-length code lengths are written (RFC 1951 3.2.7).
constexpr std::array<unsigned, 19> code_length_order{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The index of the last table entry whose base is at most `value`.
template <std::size_t N>
std::size_t slot_of(const std::array<unsigned, N>& base, unsigned value)
{
    // The bases ascend, so the scan stops at the first one above `value`: length 14 passes 13 and
    // stops before 15, giving slot 9. A value below the first base also gives slot 0, so callers
    // check the range first.
    std::size_t slot = 0;
    while (slot + 1 < N && base[slot + 1] <= value)
        ++slot;
    return slot;
}

// One flag for each literal and one for end of block, which is set even for empty content because
// a block has to be closed with it.
std::vector<bool> used_by(const byte_vector& content)
{
    std::vector<bool> used(end_of_block + 1, false);
    for (const unsigned char byte : content)
        used[byte] = true;
    used[end_of_block] = true;
    return used;
}

// Pads with zero lengths, which mean "no code", or cuts the list when `size` is smaller.
std::vector<std::uint8_t> sized(std::vector<std::uint8_t> lengths, std::size_t size)
{
    lengths.resize(size, 0);
    return lengths;
}

// A dynamic block of `content` as literals, with flat codes.
struct literal_block {
    // Both members come from the same length list, so the codes the header declares are the ones
    // the literals are written with.
    dynamic_header header;
    huffman_table literal_length;

    // `literal_length_codes` has to be at least 257: a shorter list loses symbol 256, and `write`
    // then throws at the end-of-block symbol.
    literal_block(const byte_vector& content, std::size_t literal_length_codes,
                  std::vector<std::uint8_t> distance_lengths)
    {
        const std::vector<std::uint8_t> lengths = sized(flat_code_lengths(used_by(content)), literal_length_codes);
        header = dynamic_header_for(lengths, distance_lengths);
        literal_length = canonical_codes(lengths);
    }

    // Only the items are replaced; the literals still use the codes of the constructor's lengths.
    // A caller can thus spoil the table description while all that follows stays as in the sound
    // stream. `content` should be what the constructor got, since other bytes may have no code.
    void write(deflate_bit_writer& writer, bool final, const byte_vector& content,
               const std::vector<code_length_item>& items) const
    {
        dynamic_header written = header;
        written.items = items;
        writer.put_block_header(final, 2);
        writer.put_dynamic_header(written);
        writer.put_literals(literal_length, content);
        writer.put_symbol(literal_length, end_of_block);
    }
};

// Two distance codes of length 1, a complete code, then `zeros` unused ones.
std::vector<std::uint8_t> two_distance_codes(std::size_t zeros)
{
    return sized({1, 1}, 2 + zeros);
}

}  // namespace

// Counts the codes of each length, works out the first code of each length, then hands codes out
// in symbol order. Lengths {2, 1, 3, 3} give first codes 0, 10 and 110, so the symbols get 10, 0,
// 110 and 111. Only a length over 15 is refused; over-subscribed and incomplete sets go through,
// as broken headers need them.
huffman_table canonical_codes(const std::vector<std::uint8_t>& lengths)
{
    std::array<std::uint32_t, max_code_length + 2> count{};
    for (const std::uint8_t length : lengths) {
        if (length > max_code_length)
            throw std::invalid_argument("code length over 15");
        ++count[length];
    }
    // Symbols of length 0 take up no code space; counting them would shift the first code of every
    // length.
    count[0] = 0;
    std::array<std::uint32_t, max_code_length + 2> next{};
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits <= max_code_length; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    huffman_table table(lengths.size());
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        // Symbols without a code keep the default length 0, by which `put_symbol` recognises and
        // refuses them.
        if (lengths[symbol] != 0)
            table[symbol] = {next[lengths[symbol]]++, lengths[symbol]};
    }
    return table;
}

const huffman_table& fixed_literal_length_codes()
{
    static const huffman_table table = [] {
        // Symbols 280..287 keep the 8 bits set here. Leaving out 286 and 287 would do more than
        // drop two codes: the first 9-bit code is (48 + 152) * 2 = 400, and with 150 codes of 8
        // bits the literals 144..255 would all move.
        std::vector<std::uint8_t> lengths(288, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        return canonical_codes(lengths);
    }();
    return table;
}

const huffman_table& fixed_distance_codes()
{
    // With 32 codes of 5 bits each, the code of a symbol is its own number, and 30 and 31 can be
    // written like the rest.
    static const huffman_table table = canonical_codes(std::vector<std::uint8_t>(32, 5));
    return table;
}

std::vector<std::uint8_t> flat_code_lengths(const std::vector<bool>& used)
{
    std::vector<std::size_t> symbols;
    for (std::size_t symbol = 0; symbol < used.size(); ++symbol) {
        if (used[symbol])
            symbols.push_back(symbol);
    }
    // The partner is symbol 0, or symbol 1 when the lone symbol is 0 itself.
    if (symbols.size() == 1)
        symbols.push_back(symbols[0] == 0 ? 1 : 0);
    // At least two entries, so that partner 1 has a place even when `used` holds a single flag.
    std::vector<std::uint8_t> lengths(std::max<std::size_t>(used.size(), 2), 0);
    if (symbols.empty())
        return lengths;
    // With 2^(k-1) < m <= 2^k symbols, 2m - 2^k of them get k bits and the
    // rest k - 1: the code is then complete.
    unsigned k = 0;
    // Five symbols give k = 3 and 2 * 5 - 8 = 2 long codes: three symbols of 2 bits and two of 3
    // bits, and 3/4 + 2/8 = 1. The 19 code-length symbols need at most 5 bits, within the 7 their
    // 3-bit fields can hold.
    while ((std::size_t{1} << k) < symbols.size())
        ++k;
    const std::size_t long_ones = 2 * symbols.size() - (std::size_t{1} << k);
    // The shorter codes go to the lowest symbols, so the highest used symbol always has k bits.
    for (std::size_t i = 0; i < symbols.size(); ++i)
        lengths[symbols[i]] = static_cast<std::uint8_t>(i < symbols.size() - long_ones ? k - 1 : k);
    return lengths;
}

dynamic_header dynamic_header_for(const std::vector<std::uint8_t>& literal_length_lengths,
                                  const std::vector<std::uint8_t>& distance_lengths)
{
    // The empty code-length list and the count 0 leave both choices to `put_dynamic_header`.
    dynamic_header header{literal_length_lengths, distance_lengths, {}, {}, 0};
    // Runs may cross from the literal/length lengths into the distance lengths.
    std::vector<std::uint8_t> all = literal_length_lengths;
    all.insert(all.end(), distance_lengths.begin(), distance_lengths.end());
    for (std::size_t at = 0; at < all.size();) {
        const std::uint8_t value = all[at];
        std::size_t run = 1;
        while (at + run < all.size() && all[at + run] == value)
            ++run;
        // `at` moves past the whole run now, because `run` is used up below as items are written.
        at += run;
        if (value == 0) {
            // Symbol 18 covers 11 to 138 zeros. A run of 150 becomes 138 (extra 127) and 12 (extra
            // 1); a run of 140 leaves 2 zeros, too few for symbol 17, which are written singly at
            // the end.
            for (; run >= 11; run -= std::min<std::size_t>(run, 138))
                header.items.push_back({18, static_cast<unsigned>(std::min<std::size_t>(run, 138) - 11)});
            if (run >= 3) {
                header.items.push_back({17, static_cast<unsigned>(run - 3)});
                run = 0;
            }
        } else {
            // The first length of a run is written out, since symbol 16 can only repeat what came
            // before it. Eight equal lengths become the length, a repeat of 6 (extra 3) and the
            // length once more.
            header.items.push_back({value, 0});
            for (--run; run >= 3; run -= std::min<std::size_t>(run, 6))
                header.items.push_back({16, static_cast<unsigned>(std::min<std::size_t>(run, 6) - 3)});
        }
        // What is left here is at most two lengths, below the shortest repeat.
        for (; run > 0; --run)
            header.items.push_back({value, 0});
    }
    return header;
}

// A slot past 28 throws std::out_of_range instead of reading past the tables.
code_slot length_slot(unsigned slot)
{
    return {length_base.at(slot), length_extra.at(slot)};
}

code_slot distance_slot(unsigned code)
{
    return {distance_base.at(code), distance_extra.at(code)};
}

// Fills each byte from its lowest bit up: a 1 in one bit, then a 1 in two bits, give the byte 3.
// Bits of `value` above `count` are ignored, and `count` may be at most 32, the width of `value`.
void deflate_bit_writer::put_bits(std::uint32_t value, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        // A byte is added only when a bit is about to go into it, so the stream never ends in a
        // byte that holds nothing.
        if (used_bits_ == 0)
            bytes_.push_back(0);
        bytes_.back() = static_cast<unsigned char>(bytes_.back() | (((value >> i) & 1u) << used_bits_));
        used_bits_ = (used_bits_ + 1) % 8;
    }
}

void deflate_bit_writer::align()
{
    // Nothing has to be written: new bytes start as 0, so the unused high bits are zero already.
    // The next bit opens a new byte, and a second call changes nothing.
    used_bits_ = 0;
}

void deflate_bit_writer::put_bytes(const byte_vector& bytes)
{
    // Also needed for what follows: with the count at 0, later bits start a new byte and are not
    // mixed into the last copied one.
    align();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// The reverse of the bit order of `put_bits`: code 110 goes out as 1, 1, 0, one bit per call. A
// symbol past the table throws as well as one without a code.
void deflate_bit_writer::put_symbol(const huffman_table& codes, unsigned symbol)
{
    const huffman_code& code = codes.at(symbol);
    if (code.length == 0)
        throw std::invalid_argument("symbol without a code");
    // Huffman codes are packed from their most significant bit on.
    for (unsigned bit = code.length; bit-- > 0;)
        put_bits(code.bits >> bit, 1);
}

// Block headers follow the previous block's last bit directly, with no alignment. The caller sets
// `final` on the last block.
void deflate_bit_writer::put_block_header(bool final, unsigned type)
{
    put_bits(final ? 1 : 0, 1);
    put_bits(type, 2);
}

void deflate_bit_writer::put_stored_block(bool final, const byte_vector& content)
{
    // LEN is a 16-bit field; a longer content would be cut to its low bits and no longer agree
    // with the bytes behind it.
    if (content.size() > 0xffff)
        throw std::invalid_argument("stored block over 65535 bytes");
    put_block_header(final, 0);
    align();  // LEN starts on a byte boundary
    const auto length = static_cast<std::uint32_t>(content.size());
    put_bits(length, 16);
    // NLEN is the one's complement of LEN, so 5 bytes are announced as 0005 and FFFA.
    put_bits(~length & 0xffffu, 16);
    put_bytes(content);
}

// The order is fixed by the format: the three counts, the code-length code in its own order, then
// the items coded with it. The literal/length list needs at least 257 entries and the distance
// list at least 1, as the counts are stored less those amounts.
void deflate_bit_writer::put_dynamic_header(const dynamic_header& header)
{
    std::vector<std::uint8_t> lengths = header.code_length_lengths;
    if (lengths.empty()) {
        // Collects the symbols the items really use, so each of them gets a code; a symbol over 18
        // throws.
        std::vector<bool> used(19, false);
        for (const code_length_item& item : header.items)
            used.at(item.symbol) = true;
        lengths = flat_code_lengths(used);
    }
    if (lengths.size() != code_length_order.size())
        throw std::invalid_argument("a code-length code has 19 lengths");
    // Each length is written in 3 bits, where an 8 would turn into 0.
    for (const std::uint8_t length : lengths) {
        if (length > 7)
            throw std::invalid_argument("code-length code length over 7");
    }
    // Drops zero lengths from the end of the writing order, but keeps four, because the field
    // stores the count less 4. If symbol 1, at position 17, is the last one in use, 18 lengths are
    // written.
    std::size_t written = code_length_order.size();
    while (written > 4 && lengths[code_length_order[written - 1]] == 0)
        --written;
    // A requested count can only add zeros at the end; a lower one would cut off a length that the
    // code needs.
    if (header.code_length_count != 0) {
        if (header.code_length_count < written || header.code_length_count > code_length_order.size())
            throw std::invalid_argument("code-length count below the code's last length or over 19");
        written = header.code_length_count;
    }
    put_bits(static_cast<std::uint32_t>(header.literal_length_lengths.size() - 257), 5);
    put_bits(static_cast<std::uint32_t>(header.distance_lengths.size() - 1), 5);
    put_bits(static_cast<std::uint32_t>(written - 4), 4);
    for (std::size_t i = 0; i < written; ++i)
        put_bits(lengths[code_length_order[i]], 3);
    // Built from the very lengths just written, so a reader arrives at the same codes. With
    // lengths given by the caller, an item whose symbol has length 0 makes `put_symbol` throw.
    const huffman_table codes = canonical_codes(lengths);
    static constexpr unsigned extra_bits[3] = {2, 3, 7};  // of symbols 16, 17, 18
    for (const code_length_item& item : header.items) {
        put_symbol(codes, item.symbol);
        if (item.symbol >= 16)
            put_bits(item.extra, extra_bits[item.symbol - 16]);
    }
}

// Does not close the block; the caller writes symbol 256 after the last literal or match.
void deflate_bit_writer::put_literals(const huffman_table& literal_length, const byte_vector& content)
{
    for (const unsigned char byte : content)
        put_symbol(literal_length, byte);
}

void deflate_bit_writer::put_match(const huffman_table& literal_length, const huffman_table& distance,
                                   unsigned length, unsigned distance_back)
{
    // Checks the format's limits only. The writer keeps no history, so whether the distance stays
    // within the bytes already produced is up to the caller.
    if (length < 3 || length > 258 || distance_back < 1 || distance_back > 32768)
        throw std::invalid_argument("match outside 3..258 bytes or 1..32768 back");
    // 258 has a symbol of its own, 285, although 284 with all extra bits set reaches it too.
    const std::size_t length_slot = length == 258 ? 28 : std::min<std::size_t>(slot_of(length_base, length), 27);
    // The order is length symbol, its extra bits, distance symbol, its extra bits. For 20 bytes
    // from 100 back: symbol 269 (base 19) with 1 in 2 bits, then code 13 (base 97) with 3 in 5
    // bits.
    put_symbol(literal_length, static_cast<unsigned>(257 + length_slot));
    put_bits(length - length_base[length_slot], length_extra[length_slot]);
    const std::size_t distance_slot = slot_of(distance_base, distance_back);
    put_symbol(distance, static_cast<unsigned>(distance_slot));
    put_bits(distance_back - distance_base[distance_slot], distance_extra[distance_slot]);
}

// Returns a copy and changes nothing, so writing can go on afterwards.
byte_vector deflate_bit_writer::finish() const
{
    return bytes_;
}

std::size_t deflate_bit_writer::bit_count() const
{
    // Two bytes with 3 bits used in the last give 16 - 5 = 11. After `align` the padding counts as
    // written.
    return 8 * bytes_.size() - (used_bits_ == 0 ? 0 : 8 - used_bits_);
}

byte_vector zlib_wrap(const byte_vector& deflate_data, const byte_vector& checked)
{
    // CM 8, CINFO 7 (32 KiB window), FLEVEL 0, no dictionary; 0x7801 is a multiple of 31.
    return zlib_wrap(deflate_data, checked, zlib_header{});
}

unsigned char with_fcheck(unsigned char cmf, unsigned char flg)
{
    // Keeps FLEVEL and FDICT and clears the old check bits. For CMF 78 and FLG 00 the remainder of
    // 30720 is 30, so 1 is added, giving 78 01. The outer remainder turns 31 into 0 when the value
    // is a multiple already; the result is at most 30 and fits the 5 bits.
    const unsigned top = flg & 0xe0u;
    return static_cast<unsigned char>(top + (31 - (cmf * 256u + top) % 31) % 31);
}

byte_vector zlib_wrap(const byte_vector& deflate_data, const byte_vector& checked, const zlib_header& header)
{
    byte_vector out;
    out.reserve(2 + header.dictionary_id.size() + deflate_data.size() + 4);
    out.push_back(header.cmf);
    out.push_back(header.flg);
    out.insert(out.end(), header.dictionary_id.begin(), header.dictionary_id.end());
    out.insert(out.end(), deflate_data.begin(), deflate_data.end());
    // The inner call returns Adler-32's starting value, 1, which is also the checksum of empty
    // content.
    const uLong adler = adler32(adler32(0, nullptr, 0), checked.data(), static_cast<uInt>(checked.size()));
    // The checksum is stored with its most significant byte first, unlike the multi-bit fields
    // inside the deflate data.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(adler >> shift));
    return out;
}

edge_stream reserved_length_symbol_stream(unsigned symbol)
{
    const auto stream = [](unsigned length_symbol) {
        deflate_bit_writer writer;
        writer.put_block_header(true, 1);
        writer.put_symbol(fixed_literal_length_codes(), 'a');
        writer.put_symbol(fixed_literal_length_codes(), length_symbol);  // no extra bits
        writer.put_symbol(fixed_distance_codes(), 0);                     // distance 1
        writer.put_symbol(fixed_literal_length_codes(), end_of_block);
        return writer.finish();
    };
    // One literal and a match of 258 make 259 bytes. Symbols 285, 286 and 287 all have 8-bit fixed
    // codes, so the two streams have the same length and differ only in that code.
    const byte_vector content(259, 'a');
    return {zlib_wrap(stream(symbol), content), zlib_wrap(stream(285), content), content};
}

edge_stream reserved_distance_code_stream(unsigned code)
{
    // 300 bytes of text repeated past 24577 bytes, then 3 bytes from 24577
    // back, which is not a whole number of periods back: a decoder that reads
    // the reserved code as another distance produces other bytes.
    const byte_vector text = asset_like_bytes(300, 3);
    byte_vector content = text;
    while (content.size() < 24577)
        content.push_back(content[content.size() - text.size()]);
    // The loop stops at exactly 24577 bytes, so the match copies the first three bytes of the
    // text. Carrying on the period would instead give the bytes from 24577 % 300 = 277 on.
    const std::size_t before_match = content.size();
    for (int i = 0; i < 3; ++i)
        content.push_back(content[content.size() - 24577]);

    const auto stream = [&](unsigned distance_code) {
        deflate_bit_writer writer;
        writer.put_block_header(true, 1);
        writer.put_literals(fixed_literal_length_codes(), text);
        // The 24277 bytes to fill take 94 matches of 258 and one of 25. The remainder matters:
        // `put_match` refuses a last piece of 1 or 2 bytes.
        for (std::size_t at = text.size(); at < before_match;) {
            const auto length = static_cast<unsigned>(std::min<std::size_t>(258, before_match - at));
            writer.put_match(fixed_literal_length_codes(), fixed_distance_codes(), length,
                             static_cast<unsigned>(text.size()));
            at += length;
        }
        writer.put_symbol(fixed_literal_length_codes(), 257);  // length 3
        // Written symbol by symbol because `put_match` picks the code from a distance and can
        // never produce 30 or 31.
        writer.put_symbol(fixed_distance_codes(), distance_code);
        writer.put_bits(0, 13);
        writer.put_symbol(fixed_literal_length_codes(), end_of_block);
        return writer.finish();
    };
    return {zlib_wrap(stream(code), content), zlib_wrap(stream(29), content), content};
}

edge_stream declared_code_counts_stream(unsigned literal_length_codes, unsigned distance_codes)
{
    const byte_vector content = text_bytes("mesh");
    const auto stream = [&](std::size_t literal_lengths, std::size_t distance_lengths) {
        // A distance count of 1 works too: 1 - 2 wraps around, and the 2 added in
        // `two_distance_codes` brings it back to 1, which cuts the list to a single length.
        const literal_block block(content, literal_lengths, two_distance_codes(distance_lengths - 2));
        deflate_bit_writer writer;
        block.write(writer, true, content, block.header.items);
        return writer.finish();
    };
    // Counts within 286 and 30 are not changed by the limits, so both streams are then identical.
    return {zlib_wrap(stream(literal_length_codes, distance_codes), content),
            zlib_wrap(stream(std::min(literal_length_codes, 286u), std::min(distance_codes, 30u)), content),
            content};
}

edge_stream repeat_past_table_stream(unsigned repeat_symbol, bool one_past)
{
    const byte_vector content = text_bytes("alpha");
    // Distance lengths that end in a run which the header writes as one
    // `repeat_symbol` with no extra bits.
    std::vector<std::uint8_t> distance_lengths;
    unsigned most_extra = 0;
    if (repeat_symbol == 16) {
        // The five symbols in use give symbol 256 a length of 3, so this run of 2s does not merge
        // with the literal/length lengths before it. A merged run would change the extra value
        // that is checked below.
        distance_lengths = {2, 2, 2, 2};  // 2, then 16 repeating it 3 times
        most_extra = 3;
    } else if (repeat_symbol == 17) {
        distance_lengths = two_distance_codes(3);
        most_extra = 7;
    } else if (repeat_symbol == 18) {
        distance_lengths = two_distance_codes(11);
        most_extra = 127;
    } else {
        throw std::invalid_argument("repeat symbols are 16, 17 and 18");
    }
    const literal_block block(content, 257, distance_lengths);
    std::vector<code_length_item> items = block.header.items;
    // Guards the construction: another content or length list could end the table in a different
    // item, and the change below would then break something else.
    if (items.back().symbol != repeat_symbol || items.back().extra != 0)
        throw std::logic_error("the table does not end in the repeat wanted");
    // The largest values run past the table by 3 for symbol 16 (6 repeats instead of 3), 7 for 17
    // (10 instead of 3) and 127 for 18 (138 instead of 11). The symbols stay the same, so the
    // code-length code does too.
    items.back().extra = one_past ? 1 : most_extra;

    deflate_bit_writer broken;
    block.write(broken, true, content, items);
    deflate_bit_writer sound;
    block.write(sound, true, content, block.header.items);
    return {zlib_wrap(broken.finish(), content), zlib_wrap(sound.finish(), content), content};
}

edge_stream flipped_repeat_stream(const byte_vector& content)
{
    // The dynamic part takes the remainder: 100 bytes split into 33, 33 and 34. The stored part
    // must fit one stored block, so content above 196607 bytes throws.
    const std::size_t third = content.size() / 3;
    const byte_vector stored(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(third));
    const byte_vector fixed(content.begin() + static_cast<std::ptrdiff_t>(third),
                            content.begin() + static_cast<std::ptrdiff_t>(2 * third));
    const byte_vector dynamic(content.begin() + static_cast<std::ptrdiff_t>(2 * third), content.end());
    // Ends in three unused distance codes, written as 17 with extra 0.
    const literal_block block(dynamic, 257, two_distance_codes(3));
    std::vector<code_length_item> items = block.header.items;
    if (items.back().symbol != 17 || items.back().extra != 0)
        throw std::logic_error("the table does not end in a short zero run");
    // The extra field of symbol 17 has 3 bits, so going from 0 to 3 changes two bits in place and
    // shifts nothing after it.
    items.back().extra = 3;

    const auto stream = [&](const std::vector<code_length_item>& written) {
        deflate_bit_writer writer;
        writer.put_stored_block(false, stored);
        writer.put_block_header(false, 1);
        writer.put_literals(fixed_literal_length_codes(), fixed);
        writer.put_symbol(fixed_literal_length_codes(), end_of_block);
        block.write(writer, true, dynamic, written);
        return writer.finish();
    };
    return {zlib_wrap(stream(items), content), zlib_wrap(stream(block.header.items), content), content};
}

byte_vector one_block_stream(const byte_vector& content)
{
    deflate_bit_writer writer;
    writer.put_block_header(true, 1);
    const huffman_table& literal_length = fixed_literal_length_codes();
    const huffman_table& distance = fixed_distance_codes();
    constexpr std::size_t window = 32768;
    // For each 16-bit hash, the latest position that had it; SIZE_MAX marks a hash not seen yet.
    std::vector<std::size_t> last_seen(std::size_t{1} << 16, SIZE_MAX);
    // Reads three bytes from `at`, so it may be called only while at least three remain.
    const auto hash = [&](std::size_t at) {
        return ((std::size_t{content[at]} << 8 ^ std::size_t{content[at + 1]} << 4 ^ content[at + 2]) * 2654435761u) >>
                   16 & 0xffff;
    };
    for (std::size_t at = 0; at < content.size();) {
        std::size_t length = 0;
        std::size_t back = 0;
        if (content.size() - at >= 3) {
            const std::size_t key = hash(at);
            const std::size_t seen = last_seen[key];
            // The old position is read before this overwrites it; otherwise each position would
            // find itself at distance 0.
            last_seen[key] = at;
            // Different bytes can share a hash, so a hit is only a candidate; the comparison below
            // decides, and fewer than 3 equal bytes end up as a literal.
            if (seen != SIZE_MAX && at - seen <= window) {
                const std::size_t most = std::min<std::size_t>(258, content.size() - at);
                // The source may run into the bytes being matched, which deflate allows: seven
                // equal bytes become one literal and a match of 6 at distance 1.
                while (length < most && content[seen + length] == content[at + length])
                    ++length;
                back = at - seen;
            }
        }
        if (length >= 3) {
            writer.put_match(literal_length, distance, static_cast<unsigned>(length), static_cast<unsigned>(back));
            // Positions inside the match are not entered in the table, so later searches only find
            // places where a literal or a match began.
            at += length;
        } else {
            writer.put_symbol(literal_length, content[at]);
            ++at;
        }
    }
    writer.put_symbol(literal_length, 256);
    return zlib_wrap(writer.finish(), content);
}
