// Guard tests for the program's own inflater: for every rule zlib's inflater
// enforces (the list at the top of src/inflate/deflate_inflater.cpp), a row of
// crafted streams that breaks it, or keeps it at its edge, each held to zlib's
// `uncompress` at several rooms through the one-buffer path, the program's
// windows and windows of a few bytes, the flags beside zlib's windowed path's.
// Each row's zlib verdict is checked too, so that no row tests nothing. Then
// the fast loop run through windows of every small size, so that a margin
// short of what it needs reads or writes outside its window under
// AddressSanitizer.
#include "deflate_writer.h"
#include "inflate_rule_rows.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// The switch names each status without a default, so a compiler that warns about unhandled
// enumerators can point here when a status is added. The "?" after it is reached only by a value
// that is none of these.
const char* status_name(inflate_status status)
{
    switch (status) {
    case inflate_status::ok: return "ok";
    case inflate_status::data_error: return "data_error";
    case inflate_status::buffer_error: return "buffer_error";
    case inflate_status::memory_error: return "memory_error";
    case inflate_status::stopped: return "stopped";
    }
    return "?";
}

// The whole result in a line, so that a difference shows every field.
std::string describe(const inflate_result& result)
{
    // The tests compare results as these strings, so a field counts in a comparison only once it
    // is written here. A result of three bytes with the room full and the input run out reads
    // "buffer_error 3 cut_short".
    std::string text = std::string(status_name(result.status)) + " " + std::to_string(result.produced);
    if (result.check_failed)
        text += " check_failed";
    if (result.cut_short)
        text += " cut_short";
    return text;
}

// A deflate stream written symbol by symbol, with the bytes it means to
// produce kept beside it for its check.
class stream_builder {
public:
    // A stored block brings no codes of its own, and the codes of the block before it stay set.
    // Call `fixed` or `dynamic` before writing symbols again.
    void stored(bool final, const byte_vector& bytes)
    {
        writer_.put_stored_block(final, bytes);
        content.insert(content.end(), bytes.begin(), bytes.end());
    }
    // Block type 1. The two codes set here serve each later `literals`, `match`, `symbol`,
    // `distance_code` and `end_block` until another block header replaces them.
    void fixed(bool final)
    {
        writer_.put_block_header(final, 1);
        literal_length_ = fixed_literal_length_codes();
        distance_ = fixed_distance_codes();
    }
    // The codes for the block's symbols come from the header's two lists of lengths, while the
    // writer is handed the header as it stands. A row can therefore spoil the items or the
    // code-length code and still write its symbols with the codes the lengths were meant to give.
    void dynamic(bool final, const dynamic_header& header)
    {
        writer_.put_block_header(final, 2);
        writer_.put_dynamic_header(header);
        literal_length_ = canonical_codes(header.literal_length_lengths);
        distance_ = canonical_codes(header.distance_lengths);
    }
    void literals(const byte_vector& bytes)
    {
        writer_.put_literals(literal_length_, bytes);
        content.insert(content.end(), bytes.begin(), bytes.end());
    }
    void literals(const std::string& text) { literals(text_bytes(text)); }
    // Bytes farther back than those produced add nothing to `content`.
    void match(unsigned length, unsigned back)
    {
        // The match is written whatever its distance, so a row can reach too far back on purpose.
        // The copy goes byte by byte and looks up the source again after each push, so an
        // overlapping match repeats itself: after "mesh", length 3 and distance 1 give "hhh",
        // distance 2 gives "shs". `back` must be at least 1.
        writer_.put_match(literal_length_, distance_, length, back);
        if (back <= content.size()) {
            for (unsigned i = 0; i < length; ++i)
                content.push_back(content[content.size() - back]);
        }
    }
    // Writes a bare symbol and leaves `content` alone. With `distance_code` and `bits` it spells
    // out matches that `match` could not, such as a length followed by a distance code that does
    // not exist.
    void symbol(unsigned literal_length_symbol) { writer_.put_symbol(literal_length_, literal_length_symbol); }
    void distance_code(unsigned code) { writer_.put_symbol(distance_, code); }
    // Writes with a code that is not the block's own, such as the code-length code while a dynamic
    // header is still being spelled out.
    void code(const huffman_table& codes, unsigned symbol) { writer_.put_symbol(codes, symbol); }
    void bits(std::uint32_t value, unsigned count) { writer_.put_bits(value, count); }
    void end_block() { symbol(256); }
    // Counts deflate bits without the two bytes of zlib header. Those are whole bytes, so the
    // count modulo 8 is also the bit position in the finished stream.
    std::size_t bit_count() const { return writer_.bit_count(); }
    deflate_bit_writer& writer() { return writer_; }

    // The whole zlib stream, its check that of `content`.
    byte_vector zlib(const zlib_header& header = {}) const { return zlib_wrap(writer_.finish(), content, header); }
    // The zlib header and the deflate data written, no check: the stream cut
    // where the writing stopped, its last byte padded with zero bits.
    byte_vector cut() const
    {
        // The trailer of a zlib stream is the four bytes of its Adler-32 check, so dropping four
        // bytes leaves the header and the deflate data. A row that must end on a certain bit has
        // to see to it that no padding follows, because zero bits can read as a code.
        byte_vector stream = zlib();
        stream.resize(stream.size() - 4);
        return stream;
    }

    // Open to the rows, which may append bytes that a wrong decoding would produce. The check is
    // computed from these bytes, so an inflater that overlooked the broken rule would also find
    // the check right and end with ok, which the row then shows.
    byte_vector content;

private:
    deflate_bit_writer writer_;
    huffman_table literal_length_;
    huffman_table distance_;
};

}  // namespace

// The room that `AMPLE` stands for in a verdict. The constant keeps it well above zero for a row
// of no bytes: size 0 gives 4096, size 4 gives 4104.
std::size_t ample_room(const rule_row& row)
{
    return 2 * row.size + 4096;
}

// Takes the rooms around the row's full size, where the outcome changes, and adds those its
// verdicts name. Size 4 with one verdict at `AMPLE` gives 0, 1, 3, 4, 5 and 4104.
std::vector<std::size_t> rooms_of(const rule_row& row)
{
    std::vector<std::size_t> rooms{0, 1, row.size, row.size + 1, ample_room(row)};
    // The size is unsigned, so for a row of no bytes one less would wrap round to an enormous
    // room.
    if (row.size > 0)
        rooms.push_back(row.size - 1);
    for (const verdict& v : row.verdicts)
        rooms.push_back(v.room == AMPLE ? ample_room(row) : v.room);
    // `std::unique` drops only neighbours that are equal, so the rooms have to be sorted first.
    // Repeats are common here, as the verdicts often name the row's size or `AMPLE`.
    std::sort(rooms.begin(), rooms.end());
    rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
    return rooms;
}

namespace {

// Names no flags, so the verdict holds only for a stream refused without `check_failed` or
// `cut_short`. The row whose check is wrong spells its verdict out for that reason.
verdict refused_at(std::size_t room, std::size_t produced)
{
    return {room, inflate_status::data_error, produced};
}
verdict ends_at(std::size_t room, std::size_t produced)
{
    return {room, inflate_status::ok, produced};
}
// A full room: buffer_error, cut short or not.
verdict full_at(std::size_t room, bool cut_short)
{
    // The bytes produced equal the room, since a room counts as full only once each of its bytes
    // is written. `cut_short` tells a stream whose input also ran out there from one that simply
    // had more to give.
    return {room, inflate_status::buffer_error, room, false, cut_short};
}

// Flat codes over the bytes of `text`, the end of block and `more` symbols,
// `literal_length_codes` of them declared (more where `more` needs them),
// with these distance lengths.
dynamic_header flat_header(const byte_vector& text, const std::vector<unsigned>& more,
                           const std::vector<std::uint8_t>& distance_lengths, std::size_t literal_length_codes = 257)
{
    // Symbols are numbered from 0, so symbol 257 needs 258 declared codes. The default of 257
    // covers the byte values and the end of block, and a larger count passed in is kept.
    for (const unsigned symbol : more)
        literal_length_codes = std::max<std::size_t>(literal_length_codes, symbol + 1);
    std::vector<bool> used(literal_length_codes, false);
    for (const unsigned char byte : text)
        used[byte] = true;
    // The end of block gets a code although no caller asks for it, because a block without one is
    // refused. The row that tests that rule builds its lengths by hand.
    used[256] = true;
    for (const unsigned symbol : more)
        used.at(symbol) = true;
    return dynamic_header_for(flat_code_lengths(used), distance_lengths);
}

// The flat code-length code that put_dynamic_header would write for these items.
std::vector<std::uint8_t> flat_code_length_lengths(const std::vector<code_length_item>& items)
{
    // The code-length alphabet has 19 symbols: 0 to 15 are lengths and 16 to 18 are repeats.
    std::vector<bool> used(19, false);
    for (const code_length_item& item : items)
        used[item.symbol] = true;
    return flat_code_lengths(used);
}

// A fixed block, not final, of `pad` nine-bit literals and then `text`: what
// follows starts `pad` bits later in its byte, so that a stream can be cut at
// a chosen bit.
stream_builder lead(unsigned pad, const std::string& text)
{
    // In the fixed code the byte values from 144 up take nine bits and those below take eight.
    // Each 0xC8 therefore moves what follows one bit on, while plain text moves it by whole bytes.
    // The padding is also output, so the content is `pad` bytes longer than `text`.
    stream_builder b;
    b.fixed(false);
    b.literals(byte_vector(pad, 0xC8));
    b.literals(text);
    b.end_block();
    return b;
}

// The first of the streams `make(pad)` (pad 0..7) that it accepts.
rule_row first_aligned(const std::function<std::optional<rule_row>(unsigned)>& make)
{
    // Eight paddings of one bit each cover every position within a byte. `make` returns nothing
    // where the cut would fall wrong. The padding counts as output, so each `make` must work out
    // its room from the `pad` it was given.
    for (unsigned pad = 0; pad < 8; ++pad) {
        if (std::optional<rule_row> row = make(pad))
            return *row;
    }
    // Reached when a change to a stream's codes leaves none of the eight positions fit. Throwing
    // keeps a row from dropping out of the table unnoticed.
    throw std::logic_error("no padding puts the cut where it is wanted");
}

// --- the rows ---------------------------------------------------------------------

void header_rows(std::vector<rule_row>& rows)
{
    stream_builder body;
    body.fixed(true);
    body.literals("the header decides");
    body.end_block();
    const std::size_t n = body.content.size();
    // The rows share one sound body and differ in the header, so a refusal can come from the
    // header alone. The content is the same for each, and so is the check.
    const auto with = [&](unsigned char cmf, unsigned char flg, byte_vector id = {}) {
        return body.zlib(zlib_header{cmf, flg, std::move(id)});
    };
    rows.push_back({"header: CINFO 7 (a 32 KiB window)", with(0x78, 0x01), n, {ends_at(n, n)}});
    rows.push_back({"header: FLEVEL 3 is ignored", with(0x78, with_fcheck(0x78, 0xC0)), n, {ends_at(n, n)}});
    // CMF and FLG read as a 16-bit number must be a multiple of 31. `with_fcheck` sees to that
    // here and in the rows after it, so that the window size or the method is the one thing wrong
    // and the checksum cannot be what refuses the stream.
    rows.push_back({"header: CINFO 8 (a 64 KiB window)", with(0x88, with_fcheck(0x88, 0)), n, {refused_at(AMPLE, 0)}});
    rows.push_back({"header: CINFO 15", with(0xF8, with_fcheck(0xF8, 0)), n, {refused_at(AMPLE, 0)}});
    // 0x7801 is 30721, which is 31 times 991. With 0x02 as the second byte the remainder is 1, and
    // nothing else in the header is wrong.
    rows.push_back({"header: FCHECK wrong", with(0x78, 0x02), n, {refused_at(AMPLE, 0)}});
    rows.push_back({"header: CM 7", with(0x77, with_fcheck(0x77, 0)), n, {refused_at(AMPLE, 0)}});
    rows.push_back({"header: CM 15", with(0x7F, with_fcheck(0x7F, 0)), n, {refused_at(AMPLE, 0)}});
    const byte_vector id{1, 2, 3, 4};
    rows.push_back({"header: FDICT with its id", with(0x78, with_fcheck(0x78, 0x20), id), n,
                    {refused_at(AMPLE, 0), refused_at(n, 0)}});
    // Four bytes keep the two header bytes and two of the four bytes of the id.
    rows.push_back({"header: FDICT, its id cut", prefix(with(0x78, with_fcheck(0x78, 0x20), id), 4), n,
                    {refused_at(AMPLE, 0)}});
    {
        // The id and the bytes after it a whole stream of "a": the flag
        // overlooked, the stream would end.
        stream_builder a;
        a.fixed(true);
        a.literals("a");
        a.end_block();
        rows.push_back({"header: FDICT, its id and what follows a stream of its own",
                        a.zlib({0x78, with_fcheck(0x78, 0x20), {}}), 1, {refused_at(AMPLE, 0), refused_at(1, 0)}});
    }
    rows.push_back({"header: cut after CMF", prefix(with(0x78, 0x01), 1), n, {refused_at(AMPLE, 0)}});
    rows.push_back({"header: nothing after it", prefix(with(0x78, 0x01), 2), n, {refused_at(AMPLE, 0)}});

    // A window smaller than 32 KiB does not limit how far back a match reaches.
    stream_builder far;
    // CINFO 0 declares a window of 256 bytes, and the match starts 1500 back, far outside it. The
    // stream still ends with its 2100 bytes, so an inflater that sized its history by the header
    // would fail here.
    far.fixed(true);
    far.literals(asset_like_bytes(2000, 21, 0.5));
    far.match(100, 1500);
    far.end_block();
    const std::size_t m = far.content.size();
    rows.push_back({"header: CINFO 0 (a 256-byte window), a match 1500 back", far.zlib({0x08, with_fcheck(0x08, 0), {}}),
                    m, {ends_at(AMPLE, m)}});
}

void block_rows(std::vector<rule_row>& rows)
{
    {
        stream_builder b;
        // One bit marks the block final and two give its type. Type 3 is reserved, so the stream
        // is refused before it produces anything.
        b.bits(1, 1);
        b.bits(3, 2);
        rows.push_back({"block type 3", b.zlib(), 10, {refused_at(AMPLE, 0)}});
    }
    {
        stream_builder b;
        b.stored(false, text_bytes("abc"));
        b.bits(1, 1);
        b.bits(3, 2);
        // At room 3 the output is already full when the bad header comes, and the verdict is still
        // data_error. The inflater has to read on past a full room and must not answer
        // buffer_error as soon as the last byte is written.
        rows.push_back({"block type 3 after a full room", b.zlib(), 3, {refused_at(3, 3), refused_at(AMPLE, 3)}});
    }
    // Stored blocks.
    const auto bad_lengths = [](stream_builder& b, bool final) {
        // Writes through the writer itself, so `content` does not grow. NLEN should be the
        // complement of LEN: for 5 that is 0xFFFA, and flipping one bit makes it 0xFEFA. The
        // lengths start on a byte boundary, hence the align.
        b.writer().put_block_header(final, 0);
        b.writer().align();
        b.bits(5, 16);
        b.bits((~5u & 0xffffu) ^ 0x0100u, 16);  // one bit of NLEN wrong
        b.writer().put_bytes(text_bytes("stale"));
    };
    {
        stream_builder b;
        bad_lengths(b, true);
        rows.push_back({"stored: LEN and NLEN disagree", b.zlib(), 5, {refused_at(AMPLE, 0)}});
    }
    {
        stream_builder b;
        b.fixed(false);
        b.literals("abc");
        b.end_block();
        bad_lengths(b, true);
        rows.push_back({"stored: LEN and NLEN disagree after a full room", b.zlib(), 3,
                        {refused_at(3, 3), refused_at(AMPLE, 3)}});
    }
    {
        stream_builder b;
        b.stored(true, asset_like_bytes(100, 22, 0.5));
        rows.push_back({"stored: whole", b.zlib(), 100, {ends_at(100, 100), full_at(99, false)}});
        const byte_vector stream = b.zlib();
        // The prefix keeps two bytes of zlib header, five of block header with LEN and NLEN, and
        // 60 of data. At room 60 output and input end together, so it is a full room cut short. At
        // room 59 a byte is still waiting, so nothing is cut short. With more room the missing
        // input makes it a data_error.
        rows.push_back({"stored: the copy cut after 60 of 100 bytes", prefix(stream, 2 + 5 + 60), 100,
                        {full_at(60, true), full_at(59, false), refused_at(100, 60), refused_at(AMPLE, 60)}});
        rows.push_back({"stored: the copy cut after 1 byte", prefix(stream, 2 + 5 + 1), 100,
                        {full_at(1, true), refused_at(2, 1), refused_at(AMPLE, 1)}});
        // The four bytes kept after the zlib header are the block header's byte, both bytes of LEN
        // and the first byte of NLEN.
        rows.push_back({"stored: cut inside NLEN", prefix(stream, 2 + 4), 100, {refused_at(AMPLE, 0)}});
        // The data is complete and only the check is missing. A room of exactly 100 gives a full
        // room cut short, while one spare byte turns the same stream into a data_error.
        rows.push_back({"stored: cut before the check", prefix(stream, stream.size() - 4), 100,
                        {full_at(100, true), refused_at(101, 100)}});
    }
    {
        stream_builder b;
        b.fixed(false);
        b.literals("abc");
        b.end_block();
        b.stored(true, asset_like_bytes(40, 23, 0.5));
        const byte_vector stream = b.zlib();
        // Drops the four bytes of the check and 20 of the 40 stored ones, which leaves 3 + 20 = 23
        // bytes of output. The fixed block before it can end in the middle of a byte, so the copy
        // starts from a bit position that had to be aligned first.
        rows.push_back({"stored: a copy after a fixed block, cut after 20 bytes", prefix(stream, stream.size() - 4 - 20),
                        43, {full_at(23, true), full_at(22, false), refused_at(AMPLE, 23)}});
    }
    {
        stream_builder b;
        b.stored(false, text_bytes("abc"));
        const byte_vector stream = b.zlib();
        rows.push_back({"cut where the next block header starts, after a full room", prefix(stream, stream.size() - 4), 3,
                        {full_at(3, true), refused_at(4, 3)}});
    }
    {
        stream_builder b;
        b.stored(false, text_bytes("abc"));
        b.writer().put_block_header(true, 2);
        // The stored block ended on a byte boundary, so the three bits of block header and the
        // five of HLIT fill exactly one byte. Nine of the fourteen bits of the three counts are
        // then missing, and there is no padding to stand in for them.
        b.bits(0, 5);  // HLIT, and HDIST and HCLEN missing
        rows.push_back({"cut inside HLIT, HDIST and HCLEN after a full room", b.cut(), 3,
                        {full_at(3, true), refused_at(4, 3)}});
    }
    {
        stream_builder b;
        b.fixed(false);
        b.literals("abc");
        b.end_block();
        b.writer().put_block_header(true, 0);
        b.writer().align();
        b.bits(5, 16);  // LEN, then NLEN missing
        rows.push_back({"cut inside a stored block's lengths after a full room", b.cut(), 3,
                        {full_at(3, true), refused_at(4, 3)}});
    }
    {
        stream_builder b;
        b.stored(false, text_bytes("abc"));
        b.writer().put_block_header(true, 2);
        b.bits(0, 5);
        b.bits(0, 5);
        // HCLEN counts from 4, so 15 declares all 19 lengths, which take 57 bits. The twelve zero
        // bits below and the three that pad the last byte give 15 of them.
        b.bits(15, 4);  // all 19 code-length lengths, then only 4 of them
        b.bits(0, 12);
        rows.push_back({"cut inside the code-length code's lengths after a full room", b.cut(), 3,
                        {full_at(3, true), refused_at(4, 3)}});
    }
    rows.push_back({"cut right after the zlib header", prefix(zlib_compress(text_bytes("x")), 2), 1,
                    {refused_at(AMPLE, 0), refused_at(1, 0)}});
}

void count_rows(std::vector<rule_row>& rows)
{
    // HLIT and HDIST are five-bit fields that count from 257 and from 1, so they can say up to 288
    // and 32, while the format allows 286 and 30. The first row holds the limits themselves, and
    // the others go over one of them at a time.
    rows.push_back({"HLIT 286 and HDIST 30, the most allowed", declared_code_counts_stream(286, 30).broken, 4,
                    {ends_at(4, 4)}});
    rows.push_back({"HLIT 287 (HLIT > 286)", declared_code_counts_stream(287, 30).broken, 4, {refused_at(AMPLE, 0)}});
    rows.push_back({"HLIT 288", declared_code_counts_stream(288, 30).broken, 4, {refused_at(AMPLE, 0)}});
    rows.push_back({"HDIST 31 (HDIST > 30)", declared_code_counts_stream(286, 31).broken, 4, {refused_at(AMPLE, 0)}});
    rows.push_back({"HDIST 32", declared_code_counts_stream(257, 32).broken, 4, {refused_at(AMPLE, 0)}});
}

void code_length_code_rows(std::vector<rule_row>& rows)
{
    const byte_vector text = text_bytes("mesh mesh");
    const auto with_code = [&](std::vector<std::uint8_t> code_lengths) {
        // Only the code-length code is exchanged. The items and the literal codes stay those of a
        // sound header, so a refusal is owed to the code-length code.
        dynamic_header header = flat_header(text, {}, {1, 1});
        header.code_length_lengths = std::move(code_lengths);
        stream_builder b;
        b.dynamic(true, header);
        b.literals(text);
        b.end_block();
        return b.zlib();
    };
    const std::vector<std::uint8_t> flat = flat_code_length_lengths(flat_header(text, {}, {1, 1}).items);
    rows.push_back({"code-length code complete", with_code(flat), text.size(), {ends_at(AMPLE, text.size())}});
    {
        std::vector<std::uint8_t> over = flat;
        // The flat code is complete, as the row before shows, so it has no space left and any
        // further code over-subscribes it. Giving a length to a symbol the items do not use leaves
        // the codes' other lengths as they were.
        const auto unused = std::find(over.begin(), over.end(), 0);
        *unused = 1;
        rows.push_back({"code-length code over-subscribed", with_code(over), text.size(), {refused_at(AMPLE, 0)}});
    }
    {
        // Making the longest code one bit longer halves its share of the code space. Nothing takes
        // up the other half, so the code becomes incomplete.
        std::vector<std::uint8_t> incomplete = flat;
        *std::max_element(incomplete.begin(), incomplete.end()) += 1;
        rows.push_back({"code-length code incomplete", with_code(incomplete), text.size(), {refused_at(AMPLE, 0)}});
    }
    // Observable only where the room is full and the lengths are cut: zlib
    // refuses the code at once; reading lengths, the input would run out.
    const auto cut_lengths_after_full_room = [&](std::vector<std::uint8_t> code_lengths, unsigned bits) {
        // The room of 3 is filled by "abc", then comes a dynamic header that declares 257 + 1 =
        // 258 lengths. The header has no items, and the loop writes `bits` loose bits in their
        // place, of which each third is a one.
        stream_builder b = lead(0, "abc");
        dynamic_header header{std::vector<std::uint8_t>(257, 0), {0}, {}, std::move(code_lengths), 4};
        b.dynamic(true, header);
        for (unsigned i = 0; i < bits; ++i)
            b.bits(i % 3 == 0 ? 1 : 0, 1);
        return b;
    };
    {
        std::vector<std::uint8_t> lone(19, 0);
        lone[0] = 1;
        // Unlike a literal/length or distance code, a code-length code may not be a lone one-bit
        // code. The verdict at room 3 is data_error although the input also runs out, which shows
        // that the code is judged before any length is read.
        const stream_builder b = cut_lengths_after_full_room(lone, 30);
        rows.push_back({"code-length code a lone one-bit code (incomplete), the lengths cut after a full room", b.cut(), 3,
                        {refused_at(3, 3), refused_at(4, 3)}});
    }
    {
        // No lengths at all: accepted, every length read as 0 from one bit.
        const stream_builder cut = cut_lengths_after_full_room(std::vector<std::uint8_t>(19, 0), 30);
        rows.push_back({"code-length code empty, the lengths cut after a full room", cut.cut(), 3,
                        {full_at(3, true), refused_at(4, 3)}});
        // 300 bits are more than the 258 lengths need at one bit each, so the header is read to
        // its end. The end of block then has length 0, and that is what refuses the stream.
        const stream_builder whole = cut_lengths_after_full_room(std::vector<std::uint8_t>(19, 0), 300);
        rows.push_back({"code-length code empty, all 258 lengths read as 0: no end of block", whole.zlib(), 3,
                        {refused_at(3, 3), refused_at(AMPLE, 3)}});
    }
}

void repeat_rows(std::vector<rule_row>& rows)
{
    const byte_vector text = text_bytes("mesh");
    const auto repeat_first = [&](stream_builder b) {
        dynamic_header header = flat_header(text, {}, {1, 1});
        // Symbol 16 repeats the length before it, and as the first item it has none. The lists of
        // lengths in the header stay as they were, so the text is still written with the intended
        // codes.
        header.items.insert(header.items.begin(), {16, 0});
        b.dynamic(true, header);
        b.literals(text);
        b.end_block();
        return b;
    };
    rows.push_back({"repeat 16 first", repeat_first({}).zlib(), 4, {refused_at(AMPLE, 0)}});
    {
        stream_builder led;
        led.stored(false, text_bytes("abc"));
        const stream_builder b = repeat_first(led);
        rows.push_back({"repeat 16 first after a full room", b.zlib(), 7, {refused_at(3, 3), refused_at(AMPLE, 3)}});
    }
    // A repeat's extra bits are needed before it is judged.
    rows.push_back(first_aligned([](unsigned pad) -> std::optional<rule_row> {
        stream_builder b = lead(pad, "abc");
        const std::vector<code_length_item> items{{16, 0}, {0, 0}};
        const std::vector<std::uint8_t> code_lengths = flat_code_length_lengths(items);
        b.dynamic(true, dynamic_header{std::vector<std::uint8_t>(257, 0), {0}, {}, code_lengths, 0});
        b.code(canonical_codes(code_lengths), 16);
        // Symbol 16 is followed by two extra bits. If its code ended inside a byte, the zeros that
        // pad the byte could pass for them and the repeat would be judged. The code has to end
        // exactly where a byte does.
        if (b.bit_count() % 8 != 0)
            return std::nullopt;
        const std::size_t k = pad + 3;
        return rule_row{"repeat 16 first, its extra bits cut, after a full room", b.cut(), k,
                        {full_at(k, true), refused_at(k + 1, k)}};
    }));
    // Each of the three repeat symbols is tried far past the table, one past it, and exactly up to
    // its end. The last of these must be accepted, so that a bound set one too low shows as well.
    for (const unsigned symbol : {16u, 17u, 18u}) {
        const edge_stream past = repeat_past_table_stream(symbol);
        const std::string name = "repeat " + std::to_string(symbol);
        rows.push_back({name + " past the table", past.broken, past.content.size(), {refused_at(AMPLE, 0)}});
        rows.push_back({name + " one past the table", repeat_past_table_stream(symbol, true).broken,
                        past.content.size(), {refused_at(AMPLE, 0)}});
        rows.push_back({name + " to the end of the table", past.sound, past.content.size(),
                        {ends_at(past.content.size(), past.content.size())}});
    }
    {
        // The literal/length and distance lengths are one table: a repeat runs across.
        std::vector<std::uint8_t> literal_lengths(257, 0);
        literal_lengths['a'] = 1;
        literal_lengths['b'] = 2;
        // The end of block has length 2 and so have the four distance codes after it. The run of
        // 2s thus starts in one list and goes on in the other, and a decoder that forgot the
        // previous length between the lists would fail. Both codes are complete: 1/2 + 1/4 + 1/4
        // and four times 1/4.
        literal_lengths[256] = 2;
        stream_builder b;
        b.dynamic(true, dynamic_header_for(literal_lengths, {2, 2, 2, 2}));
        b.literals("abba");
        b.end_block();
        rows.push_back({"repeat 16 across the literal/length and distance lengths", b.zlib(), 4, {ends_at(4, 4)}});
    }
    {
        std::vector<std::uint8_t> distance_lengths(30, 0);
        distance_lengths[28] = 1;
        distance_lengths[29] = 1;
        stream_builder b;
        // With 286 literal/length codes declared, symbols 257 to 285 give 29 zeros, and distance
        // codes 0 to 27 give 28 more. These 57 lie side by side, within the 138 that one repeat 18
        // can cover.
        b.dynamic(true, flat_header(text, {}, distance_lengths, 286));
        b.literals(text);
        b.end_block();
        rows.push_back({"zero run 18 across the literal/length and distance lengths", b.zlib(), 4, {ends_at(4, 4)}});
    }
}

void code_rows(std::vector<rule_row>& rows)
{
    const byte_vector text = text_bytes("mesh");
    // Takes the builder by value, so a caller can pass an empty one or one that already holds
    // blocks, and its own copy stays unchanged. The end of block is written only when the lengths
    // give it a code.
    const auto literal_block = [&](stream_builder b, const std::vector<std::uint8_t>& literal_lengths,
                                   const std::vector<std::uint8_t>& distance_lengths) {
        b.dynamic(true, dynamic_header_for(literal_lengths, distance_lengths));
        b.literals(text);
        if (literal_lengths[256] != 0)
            b.end_block();
        return b;
    };
    const std::vector<std::uint8_t> flat = flat_header(text, {}, {1, 1}).literal_length_lengths;
    {
        std::vector<std::uint8_t> lengths = flat;
        // The flat code already fills the code space, so one more code of two bits over-subscribes
        // it. The text is the same and does not use 'z'.
        lengths['z'] = 2;
        rows.push_back({"literal/length code over-subscribed", literal_block({}, lengths, {1, 1}).zlib(), 4,
                        {refused_at(AMPLE, 0)}});
    }
    {
        std::vector<std::uint8_t> lengths = flat;
        *std::max_element(lengths.begin(), lengths.end()) += 1;
        rows.push_back({"literal/length code incomplete", literal_block({}, lengths, {1, 1}).zlib(), 4,
                        {refused_at(AMPLE, 0)}});
    }
    {
        // No end of block: the block cannot end.
        std::vector<std::uint8_t> lengths(257, 0);
        // Four codes of two bits make a complete code, so the missing end of block is the only
        // thing wrong with it.
        lengths['m'] = lengths['e'] = lengths['s'] = lengths['h'] = 2;
        rows.push_back({"no end-of-block code", literal_block({}, lengths, {1, 1}).zlib(), 4, {refused_at(AMPLE, 0)}});
        stream_builder led;
        led.stored(false, text_bytes("abc"));
        rows.push_back({"no end-of-block code after a full room", literal_block(led, lengths, {1, 1}).zlib(), 7,
                        {refused_at(3, 3), refused_at(AMPLE, 3)}});
    }
    // A single code of one bit is the one incomplete code accepted for literals and lengths. The
    // rows below use it in a sound stream, lengthen it to two bits, and read the bit pattern it
    // leaves unassigned.
    std::vector<std::uint8_t> lone_end(257, 0);
    lone_end[256] = 1;
    {
        std::vector<std::uint8_t> two_bits = lone_end;
        two_bits[256] = 2;
        stream_builder b;
        b.dynamic(true, dynamic_header_for(two_bits, {1, 1}));
        b.end_block();
        rows.push_back({"literal/length code a lone two-bit code (incomplete)", b.zlib(), 0, {refused_at(AMPLE, 0)}});
    }
    {
        stream_builder b;
        b.dynamic(false, dynamic_header_for(lone_end, {1, 1}));
        b.end_block();
        b.fixed(true);
        b.literals("after");
        b.end_block();
        rows.push_back({"literal/length code a lone one-bit code, the end of block alone", b.zlib(), 5, {ends_at(5, 5)}});
    }
    {
        // Its missing code decoded through the table an earlier block left:
        // where that table's entries showed, the stream would say "y".
        std::vector<std::uint8_t> earlier(257, 0);
        // These lengths give 'x' the code "0", 'y' "10" and the end of block "11". The next block
        // gives the end of block "0" and leaves "1" without a meaning.
        earlier['x'] = 1;
        earlier['y'] = 2;
        earlier[256] = 2;
        stream_builder b;
        b.dynamic(false, dynamic_header_for(earlier, {1, 1}));
        b.literals("xyx");
        b.end_block();
        b.dynamic(true, dynamic_header_for(lone_end, {1, 1}));
        b.bits(1, 1);  // the missing code; "10" was the earlier block's "y"
        b.bits(0, 1);
        // Stale table entries would decode the two bits above as 'y' and then end the block. With
        // 'y' in `content` the check would agree too, so only the missing code can refuse the
        // stream. The verdicts accordingly stop at the three bytes of "xyx".
        b.content.push_back('y');
        b.end_block();
        rows.push_back({"literal/length code a lone one-bit code, its missing code after a block with a full code",
                        b.zlib(), 4, {refused_at(AMPLE, 3), refused_at(3, 3)}});
    }
    {
        stream_builder b;
        b.dynamic(true, dynamic_header_for(lone_end, {1, 1}));
        b.bits(1, 1);
        rows.push_back({"literal/length code a lone one-bit code, its missing code", b.zlib(), 0,
                        {refused_at(AMPLE, 0)}});
    }
    // The missing code needs its one bit before it is judged.
    rows.push_back(first_aligned([&](unsigned pad) -> std::optional<rule_row> {
        stream_builder b = lead(pad, "abc");
        b.dynamic(true, dynamic_header_for(lone_end, {0}));
        // The end of block is the code "0" here, so any zero bit of padding would end the block
        // properly. The header must stop exactly at the end of a byte for the input to run out
        // where a code starts.
        if (b.bit_count() % 8 != 0)
            return std::nullopt;
        const std::size_t k = pad + 3;
        return rule_row{"literal/length code a lone one-bit code, the input ending where a code starts, after a full room",
                        b.cut(), k, {full_at(k, true), refused_at(k + 1, k)}};
    }));

    // Distance codes.
    const auto distance_block = [&](stream_builder b, const std::vector<std::uint8_t>& distance_lengths, bool final) {
        // Symbol 257 stands for a length of 3 without extra bits. Giving it a code lets the rows
        // write a match of their own, and one that does not use it still gets a complete
        // literal/length code.
        b.dynamic(final, flat_header(text, {257}, distance_lengths));
        b.literals(text);
        return b;
    };
    const auto finished = [](stream_builder b) {
        b.end_block();
        return b;
    };
    // Three codes of one bit claim 3/2 of the code space, and two codes of two bits in the next
    // row fill only half of it. Neither block contains a match, so the distance code is judged
    // when the header is read, whether it is used or not.
    rows.push_back({"distance code over-subscribed", finished(distance_block({}, {1, 1, 1}, true)).zlib(), 4,
                    {refused_at(AMPLE, 0)}});
    rows.push_back({"distance code incomplete", finished(distance_block({}, {2, 2}, true)).zlib(), 4,
                    {refused_at(AMPLE, 0)}});
    rows.push_back({"distance code empty, no match", finished(distance_block({}, {0}, true)).zlib(), 4,
                    {ends_at(4, 4)}});
    {
        stream_builder b = distance_block({}, {0}, true);
        // The length is valid, but there is no code at all to read its distance with. The refusal
        // is the same at room 4, which is already full: the distance code is decoded before the
        // lack of room ends the run.
        b.symbol(257);
        b.bits(0, 1);
        b.end_block();
        rows.push_back({"distance code empty, a match", b.zlib(), 7, {refused_at(AMPLE, 4), refused_at(4, 4)}});
    }
    rows.push_back(first_aligned([&](unsigned pad) -> std::optional<rule_row> {
        stream_builder b = distance_block(lead(pad, ""), {0}, true);
        b.symbol(257);
        // A padding bit would be read as a distance code that does not exist and turn the result
        // into a data_error. With none, the input simply ends, and at the full room that gives
        // buffer_error with `cut_short`.
        if (b.bit_count() % 8 != 0)
            return std::nullopt;
        const std::size_t k = pad + 4;
        return rule_row{"distance code empty, the input ending where its code starts, after a full room", b.cut(), k,
                        {full_at(k, true), refused_at(k + 1, k)}};
    }));
    {
        stream_builder b = distance_block({}, {1}, true);
        // A lone one-bit code is accepted for distances as well. Its single symbol is distance
        // code 0, so the match repeats the last byte and "mesh" becomes "meshhhh".
        b.match(3, 1);
        b.end_block();
        rows.push_back({"distance code a lone one-bit code, used", b.zlib(), 7, {ends_at(7, 7)}});
    }
    {
        stream_builder b = distance_block({}, {0, 1}, true);
        b.match(3, 2);
        b.end_block();
        rows.push_back({"distance code a lone one-bit code for distance 2, used", b.zlib(), 7, {ends_at(7, 7)}});
    }
    {
        stream_builder b = distance_block({}, {1}, true);
        b.symbol(257);
        b.bits(1, 1);  // the missing code
        b.end_block();
        rows.push_back({"distance code a lone one-bit code, its missing code", b.zlib(), 7,
                        {refused_at(AMPLE, 4), refused_at(4, 4)}});
    }
    {
        // The earlier block's distance code 1 (distance 2) was "1".
        stream_builder b = finished(distance_block({}, {1, 1}, false));
        b = distance_block(b, {1}, true);
        b.symbol(257);
        b.bits(1, 1);
        // Appends what distance 2 from the earlier block's code would have copied. Two blocks give
        // 8 bytes, and these three make the 11 for which the check is right, so an inflater that
        // used leftover entries would end with ok.
        for (int i = 0; i < 3; ++i)
            b.content.push_back(b.content[b.content.size() - 2]);
        b.end_block();
        rows.push_back({"distance code a lone one-bit code, its missing code after a block with a full code", b.zlib(), 11,
                        {refused_at(AMPLE, 8), refused_at(8, 8)}});
    }
}

void fixed_code_rows(std::vector<rule_row>& rows)
{
    // The fixed code assigns bits to 288 symbols, but only those up to 285 mean something. 286 and
    // 287 can be written and have to be refused when they are used.
    for (const unsigned symbol : {286u, 287u}) {
        const edge_stream s = reserved_length_symbol_stream(symbol);
        rows.push_back({"fixed length symbol " + std::to_string(symbol), s.broken, s.content.size(),
                        {refused_at(AMPLE, 1), refused_at(1, 1)}});
    }
    for (const unsigned code : {30u, 31u}) {
        const edge_stream s = reserved_distance_code_stream(code);
        rows.push_back({"fixed distance code " + std::to_string(code), s.broken, s.content.size(),
                        {refused_at(AMPLE, 24577), refused_at(24577, 24577)}});
        stream_builder b;
        b.fixed(true);
        b.literals("abc");
        b.symbol(257);
        b.distance_code(code);
        // Codes 28 and 29 carry 13 extra bits, the widest there are, so the stream holds that many
        // after the reserved code as well. What follows is a sound end of the block, and the
        // refusal has to come from the code itself.
        b.bits(0, 13);
        b.literals("def");
        b.end_block();
        rows.push_back({"fixed distance code " + std::to_string(code) + " after a full room", b.zlib(), 9,
                        {refused_at(3, 3), refused_at(AMPLE, 3)}});
    }
    // One literal and a match of 258 make the 259 bytes, and a match of 258 is the longest there
    // is. It keeps the bound on length symbols from being set one too low.
    rows.push_back({"fixed length symbol 285 (the last allowed)", reserved_length_symbol_stream(286).sound, 259,
                    {ends_at(259, 259)}});
    const edge_stream last_distance = reserved_distance_code_stream(30);
    rows.push_back({"fixed distance code 29 (the last allowed)", last_distance.sound, last_distance.content.size(),
                    {ends_at(AMPLE, last_distance.content.size())}});
}

void distance_rows(std::vector<rule_row>& rows)
{
    {
        stream_builder b;
        b.fixed(true);
        b.literals("abc");
        // The distance equals the bytes produced, so the match starts at the very first byte.
        // Testing for "not less than" where "greater than" is meant would refuse it.
        b.match(3, 3);
        b.end_block();
        rows.push_back({"distance exactly the bytes produced", b.zlib(), 6, {ends_at(6, 6), full_at(3, false)}});
    }
    {
        stream_builder b;
        b.fixed(true);
        b.literals("abc");
        // Four back from three bytes is before the start of the output, so `match` adds nothing to
        // `content`. The row's size of 9 counts the match and "def" as if they had been produced.
        b.match(3, 4);
        b.literals("def");
        b.end_block();
        // A match met with no room stops before its distance is checked.
        rows.push_back({"distance one past the bytes produced", b.zlib(), 9,
                        {refused_at(AMPLE, 3), refused_at(4, 3), full_at(3, false)}});
    }
    {
        // Far enough into a long stream for the fast loop to meet it.
        stream_builder b;
        b.fixed(true);
        b.literals(asset_like_bytes(1000, 24, 0.5));
        b.match(3, 1001);
        b.literals(asset_like_bytes(400, 25, 0.5));
        b.end_block();
        rows.push_back({"distance one past the bytes produced, in the middle of a long block", b.zlib(), 1403,
                        {refused_at(AMPLE, 1000), full_at(1000, false)}});
    }
    {
        // Exactly 32768 bytes come before a match that reaches the farthest distance the format
        // has. They lie in an earlier block, so the history must outlive the block's end. The
        // output is 32768 + 258 = 33026 bytes.
        stream_builder b;
        b.fixed(false);
        b.literals(asset_like_bytes(32768, 26, 0.3));
        b.end_block();
        b.fixed(true);
        b.match(258, 32768);
        b.end_block();
        rows.push_back({"distance 32768 after 32768 bytes, in the next block", b.zlib(), 33026, {ends_at(AMPLE, 33026)}});
    }
    {
        stream_builder b;
        b.fixed(true);
        // One byte fewer than in the row before, with the same match. The distance is within what
        // the format allows and still one past what has been produced.
        b.literals(asset_like_bytes(32767, 27, 0.3));
        b.match(258, 32768);
        b.end_block();
        rows.push_back({"distance 32768 after 32767 bytes", b.zlib(), 33025, {refused_at(AMPLE, 32767)}});
    }
}

void check_rows(std::vector<rule_row>& rows)
{
    stream_builder b;
    b.fixed(true);
    b.literals("check me");
    b.end_block();
    const byte_vector sound = b.zlib();
    const std::size_t n = b.content.size();
    byte_vector wrong = sound;
    // Flips one bit of the check's last byte, so the data itself stays sound. `check_failed` is
    // expected only where the room equals the size. With a byte more it is a plain data_error, and
    // with a byte less the room is full before the check matters.
    wrong.at(sound.size() - 1) = static_cast<unsigned char>(sound.back() ^ 0x10);
    rows.push_back({"check wrong", wrong, n,
                    {{n, inflate_status::data_error, n, true, false}, refused_at(n + 1, n), full_at(n - 1, false)}});
    rows.push_back({"check cut to 2 bytes", prefix(sound, sound.size() - 2), n, {full_at(n, true), refused_at(n + 1, n)}});
    byte_vector after = sound;
    // The stream ends after its check, so the five added bytes must neither be taken for another
    // block nor change the result.
    after.insert(after.end(), {0xde, 0xad, 0xbe, 0xef, 0x00});
    rows.push_back({"bytes after the check are ignored", after, n, {ends_at(n, n)}});
}

void full_room_rows(std::vector<rule_row>& rows)
{
    // The first symbol after a full room of 3.
    {
        stream_builder b;
        b.fixed(true);
        b.literals("abcdef");
        b.end_block();
        rows.push_back({"after a full room: a literal", b.zlib(), 6, {full_at(3, false)}});
    }
    {
        stream_builder b;
        b.fixed(true);
        b.literals("abc");
        b.match(3, 3);
        b.end_block();
        rows.push_back({"after a full room: a match", b.zlib(), 6, {full_at(3, false)}});
    }
    rows.push_back(first_aligned([](unsigned pad) -> std::optional<rule_row> {
        stream_builder b;
        b.fixed(true);
        b.literals(byte_vector(pad, 0xC8));
        b.literals("abc");
        const std::size_t at = b.bit_count();
        // The header takes 3 bits, each padding byte 9 and "abc" 24, so a padding of 1 gives 36
        // bits, the first to fit. The byte kept below then holds 4 of the 8 bits of the code for
        // 'd', too few to decode it.
        if (at % 8 < 4 || at % 8 > 6)
            return std::nullopt;  // 2 to 4 bits of the next code then
        b.literals("d");
        b.end_block();
        const std::size_t k = pad + 3;
        return rule_row{"after a full room: a literal whose code is cut", prefix(b.zlib(), 2 + at / 8 + 1), k + 1,
                        {full_at(k, true), refused_at(k + 1, k)}};
    }));
    rows.push_back({"after a full room: a bad literal/length code (fixed 286)", reserved_length_symbol_stream(286).broken,
                    259, {refused_at(1, 1)}});
    // Bad distances: see the distance and fixed code rows.
    const auto after_end_of_block = [](const std::function<void(stream_builder&)>& next) {
        stream_builder b;
        b.fixed(false);
        b.literals("abc");
        b.end_block();
        next(b);
        return b;
    };
    rows.push_back({"after a full room: the end of the block, then block type 3",
                    after_end_of_block([](stream_builder& b) { b.writer().put_block_header(true, 3); }).zlib(), 3,
                    {refused_at(3, 3)}});
    // Neither block yields a byte, so the three bytes of room are enough and the stream ends with
    // ok. A stop at the full room would report buffer_error instead.
    rows.push_back({"after a full room: the end of the block, then an empty stored block and an empty final block",
                    after_end_of_block([](stream_builder& b) {
                        b.stored(false, {});
                        b.fixed(true);
                        b.end_block();
                    }).zlib(),
                    3, {ends_at(3, 3)}});
    rows.push_back({"after a full room: the end of the block, then a stored block with bytes",
                    after_end_of_block([](stream_builder& b) { b.stored(true, text_bytes("def")); }).zlib(), 6,
                    {full_at(3, false)}});
    rows.push_back({"after a full room: the end of the block, then a literal/length code over-subscribed",
                    after_end_of_block([](stream_builder& b) {
                        std::vector<std::uint8_t> lengths(257, 0);
                        lengths['d'] = lengths['e'] = 1;
                        // Three codes of one bit over-subscribe the code. The header alone
                        // decides, before "de" could meet the full room.
                        lengths[256] = 1;
                        b.dynamic(true, dynamic_header_for(lengths, {1, 1}));
                        b.literals("de");
                        b.end_block();
                    }).zlib(),
                    5, {refused_at(3, 3)}});
    rows.push_back({"after a full room: the end of the block, then a final empty block",
                    after_end_of_block([](stream_builder& b) {
                        b.fixed(true);
                        b.end_block();
                    }).zlib(),
                    3, {ends_at(3, 3)}});
    rows.push_back(first_aligned([](unsigned pad) -> std::optional<rule_row> {
        stream_builder b;
        b.fixed(true);
        b.literals(byte_vector(pad, 0xC8));
        b.literals("abcd");
        b.symbol(265);  // length 11 or 12: one extra bit
        // A padding of 6 puts the end of the length code on a byte boundary: 3 + 54 + 32 + 7 = 96
        // bits. The extra bit is then missing from the input and not supplied by padding.
        if (b.bit_count() % 8 != 0)
            return std::nullopt;
        const std::size_t k = pad + 4;
        return rule_row{"after a full room: a length, its extra bits cut", b.cut(), k,
                        {full_at(k, true), refused_at(k + 1, k)}};
    }));
    rows.push_back(first_aligned([](unsigned pad) -> std::optional<rule_row> {
        stream_builder b;
        b.fixed(true);
        b.literals(byte_vector(pad, 0xC8));
        b.literals("abcdefgh");
        b.symbol(257);
        b.distance_code(4);  // distance 5 or 6: one extra bit
        // Here a padding of 1 fits: 3 + 9 + 64 + 7 + 5 = 88 bits. The nine bytes produced by then
        // are more than the distance of 5 or 6 needs, so the missing extra bit is the only thing
        // left to stop at.
        if (b.bit_count() % 8 != 0)
            return std::nullopt;
        const std::size_t k = pad + 8;
        return rule_row{"after a full room: a distance, its extra bits cut", b.cut(), k,
                        {full_at(k, true), refused_at(k + 1, k)}};
    }));
}

}  // namespace

const std::vector<rule_row>& rule_rows()
{
    // Built on the first call and kept until the program ends, so references into it stay valid
    // and the tests share one set of streams. A `make` that finds no fitting padding throws out of
    // this call.
    static const std::vector<rule_row> rows = [] {
        std::vector<rule_row> made;
        header_rows(made);
        block_rows(made);
        count_rows(made);
        code_length_code_rows(made);
        repeat_rows(made);
        code_rows(made);
        fixed_code_rows(made);
        distance_rows(made);
        check_rows(made);
        full_room_rows(made);
        return made;
    }();
    return rows;
}

namespace {

// What one run gave back: the result it reported and the bytes it left in the output. The two are
// compared separately, since a result can be right over wrong bytes.
struct outcome {
    inflate_result result;
    byte_vector bytes;
};

// The inflater comes in as a function, so that zlib and the program's own are run and trimmed in
// the same way.
outcome one_buffer(inflate_result (*inflate)(const unsigned char*, std::size_t, unsigned char*, std::size_t),
                   const byte_vector& stream, std::size_t room)
{
    // The fill is a value that is easy to tell from zeros. If a run claims more bytes than it
    // wrote, 0xAA shows up in the comparison.
    byte_vector out(room, 0xAA);
    const inflate_result result = inflate(stream.data(), stream.size(), out.data(), out.size());
    // Keeps only the bytes the result claims. The minimum stops a count beyond the room from
    // growing the buffer and adding bytes that no inflater wrote.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(result.produced, room)));
    return {result, out};
}

outcome windowed(const byte_vector& stream, std::size_t room, std::size_t in_window, std::size_t out_window,
                 inflater_kind kind)
{
    outcome made;
    made.result = inflate_through_windows(stream, room, made.bytes, in_window, out_window, kind);
    return made;
}

// Without the flags, which `uncompress` does not give.
std::string describe_plain(inflate_result result)
{
    // The parameter is a copy, so the flags are cleared for the text alone and the caller's result
    // keeps them.
    result.check_failed = false;
    result.cut_short = false;
    return describe(result);
}

}  // namespace

TEST(InflateRules, ZlibGivesEachRowItsVerdict)
{
    std::vector<std::string> names;
    for (const rule_row& row : rule_rows()) {
        SCOPED_TRACE(row.name);
        names.push_back(row.name);
        ASSERT_FALSE(row.verdicts.empty());
        for (const verdict& v : row.verdicts) {
            const std::size_t room = v.room == AMPLE ? ample_room(row) : v.room;
            const outcome reference = one_buffer(inflate_with_zlib, row.stream, room);
            const outcome windows = windowed(row.stream, room, INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE, inflater_kind::zlib);
            inflate_result expected{v.status, v.produced, v.check_failed, v.cut_short};
            // `uncompress` is held to status and byte count only. The flags in the verdict are
            // checked against zlib's windowed run on the next line.
            EXPECT_EQ(describe_plain(reference.result), describe_plain(expected)) << "room " << room << ", uncompress";
            EXPECT_EQ(describe(windows.result), describe(expected)) << "room " << room << ", zlib's windows";
        }
    }
    // Sorting brings equal names together, so one look at neighbours finds a repeat. Failures are
    // reported by row name, and two rows sharing one could not be told apart.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "two rows of one name";
}

TEST(InflateRules, EveryRowGivesZlibsResultAtEveryRoomOnEveryPath)
{
    // Windows of one byte make the inflater stop and resume at each byte of input and output. The
    // seven-byte ones do not divide evenly into words, and the last pair is what the program uses.
    const std::pair<std::size_t, std::size_t> window_sizes[] = {
        {1, 1}, {7, 7}, {64, 1024}, {INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE}};
    for (const rule_row& row : rule_rows()) {
        for (const std::size_t room : rooms_of(row)) {
            const std::string at = row.name + ", room " + std::to_string(room);
            const outcome reference = one_buffer(inflate_with_zlib, row.stream, room);
            // The flags as zlib's windowed path gives them at the program's windows.
            const outcome zlib_windows =
                windowed(row.stream, room, INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE, inflater_kind::zlib);
            // The expected result is put together from two runs: status and byte count from
            // `uncompress`, the two flags from zlib's windowed path. The row's verdicts play no
            // part here, so rooms without a verdict are checked as well.
            inflate_result expected = reference.result;
            expected.check_failed = zlib_windows.result.check_failed;
            expected.cut_short = zlib_windows.result.cut_short;
            const std::string want = describe(expected);

            for (const processor_paths paths : paths_to_test()) {
                // A named local, so it lasts until the end of this pass. Everything the program's
                // own inflater does in the pass falls within its lifetime.
                const processor_paths_taken taken(paths);
                const std::string own_at = at + ", own inflater, " + paths_name(paths);
                const outcome own = one_buffer(inflate_buffer, row.stream, room);
                EXPECT_EQ(describe(own.result), want) << own_at << ", one buffer";
                EXPECT_TRUE(same_bytes(own.bytes, reference.bytes)) << own_at << ", one buffer";
                for (const auto& [in_window, out_window] : window_sizes) {
                    const std::string windows =
                        ", windows of " + std::to_string(in_window) + " and " + std::to_string(out_window);
                    const outcome mine = windowed(row.stream, room, in_window, out_window, inflater_kind::own);
                    EXPECT_EQ(describe(mine.result), want) << own_at << windows;
                    EXPECT_TRUE(same_bytes(mine.bytes, reference.bytes)) << own_at << windows;
                }
            }
            for (const auto& [in_window, out_window] : window_sizes) {
                const std::string windows =
                    ", windows of " + std::to_string(in_window) + " and " + std::to_string(out_window);
                // zlib is also driven through each pair of windows. A difference here points to
                // the window handling or the expectation, and not to the program's own inflater.
                const outcome theirs = windowed(row.stream, room, in_window, out_window, inflater_kind::zlib);
                EXPECT_EQ(describe(theirs.result), want) << at << ", zlib" << windows;
                EXPECT_TRUE(same_bytes(theirs.bytes, reference.bytes)) << at << ", zlib" << windows;
            }
        }
    }
}

namespace {

// `content` is what the stream must inflate to, and its size is also the room given to each run.
struct margin_stream {
    std::string name;
    byte_vector stream;
    byte_vector content;
    // The output windows tried: every size from `first_out_window` to 420.
    std::size_t first_out_window;
};

// A fixed block of what the fast loop writes most in one pass: two literals
// and a longest match more than 16 back, between runs of one to three
// literals and matches 1, 8 to 15 and up to 32 KiB back.
margin_stream most_written(std::size_t size, std::uint32_t seed)
{
    seeded_numbers random(seed);
    stream_builder b;
    b.fixed(true);
    // Gives the first match something to copy from. With at least 32 bytes behind it, `reach` is
    // never below 32 and the subtractions of 15 further down cannot go below zero.
    b.literals(asset_like_bytes(32, seed, 0.5));
    const auto literal = [&] { b.literals(byte_vector{static_cast<unsigned char>(random.below(256))}); };
    // The size is checked between passes, and a pass adds at most two literals and 258 bytes. The
    // content can therefore end up to 259 bytes over `size`, so its own size is the one to use.
    while (b.content.size() < size) {
        const unsigned kind = random.below(10);
        const auto reach = static_cast<unsigned>(std::min<std::size_t>(b.content.size(), 32768));
        if (kind < 3) {
            // Starts at 0, 1 or 2 and runs up to 3, which writes three, two or one literals.
            for (unsigned i = random.below(3); i < 3; ++i)
                literal();
        } else if (kind < 7) {
            literal();
            literal();
            // Distances go from 16 to the smaller of `reach` and 300. `reach` was taken before the
            // two literals, so it is two short of what is there and stays valid.
            b.match(257 + random.below(2), 16 + random.below(std::min(reach, 300u) - 15));
        } else if (kind == 7) {
            b.match(3 + random.below(256), 1);
        } else if (kind == 8) {
            b.match(3 + random.below(256), 8 + random.below(8));
        } else {
            b.match(3 + random.below(256), 16 + random.below(reach - 15));
        }
    }
    b.end_block();
    return {"most bytes written", b.zlib(), b.content, 1};
}

// A dynamic block of codes 15 bits long where they can be: literals of 13 to
// 15 bits, matches of a 15-bit length code with 5 extra bits and a 15-bit
// distance code with 13, the 48 bits that are the most one pass of the loop
// reads for a match. With `root_literals`, the literal 'A' has an 11-bit
// code, the longest the loop takes two of before a match, and most matches
// follow two of them: the most input one pass reads.
margin_stream most_read(std::size_t size, std::uint32_t seed, bool root_literals)
{
    // The place in the list decides the length of the code: the first two symbols get 15 bits and
    // each later one a bit less, down to 1. 'A' comes first here for 15 bits and sixth in the
    // other list for 11.
    const unsigned spread_literals[] = {'A', 284, 'B', 285, 'C', 257, 'D', 265, 'E', 270, 256, 'F', 280, 'G', 275, 'H'};
    const unsigned eleven_bit_a[] = {284, 'B', 285, 'C', 257, 'A', 'D', 265, 'E', 270, 256, 'F', 280, 'G', 275, 'H'};
    const unsigned* const literal_symbols = root_literals ? eleven_bit_a : spread_literals;
    const unsigned distance_codes[] = {29, 28, 27, 26, 25, 24, 23, 22, 20, 15, 10, 5, 4, 3, 1, 0};
    std::vector<std::uint8_t> literal_lengths(286, 0);
    std::vector<std::uint8_t> distance_lengths(30, 0);
    for (unsigned i = 0; i < 16; ++i) {
        // 15, 15, 14, 13, ... 1: a complete code.
        const auto length = static_cast<std::uint8_t>(i < 2 ? 15 : 16 - i);
        literal_lengths[literal_symbols[i]] = length;
        distance_lengths[distance_codes[i]] = length;
    }
    seeded_numbers random(seed);
    stream_builder b;
    b.dynamic(true, dynamic_header_for(literal_lengths, distance_lengths));
    // Puts eight bytes in place before the first match, so that at least the nearest distance
    // codes can be used.
    b.literals("ABCDEFGH");
    const unsigned char literals[] = {'A', 'A', 'A', 'B', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    // Each pair is the range of one length symbol that has a code in this block: 227 to 257 is
    // symbol 284, 258 is 285, 3 is 257. A length outside these ranges would need a symbol without
    // a code. Symbol 284 is listed three times so that it is drawn most often.
    const std::pair<unsigned, unsigned> lengths[] = {{227, 257}, {227, 257}, {227, 257}, {258, 258}, {3, 3},
                                                     {11, 12},   {23, 26},   {51, 58},   {115, 130}};
    while (b.content.size() < size) {
        // With `root_literals` two passes in three write "AA" and go straight on to a match. Of
        // the remaining passes, one in three writes literals only, and the others write a match
        // with nothing before it.
        if (root_literals && random.below(3) != 0) {
            b.literals("AA");
        } else if (random.below(3) == 0) {
            for (unsigned i = random.below(3); i < 3; ++i)
                b.literals(byte_vector{literals[random.below(sizeof literals)]});
            continue;
        }
        const auto& [shortest, longest] = lengths[random.below(sizeof lengths / sizeof lengths[0])];
        const unsigned length = shortest + random.below(longest - shortest + 1);
        // The farthest code that reaches no farther back than the bytes produced.
        std::vector<unsigned> usable;
        for (const unsigned code : distance_codes) {
            // A code is usable once its smallest distance lies within the bytes produced. Code 0
            // means distance 1, so the list is never empty. It keeps the order of
            // `distance_codes`, which runs from far to near, so its front is the farthest.
            if (distance_slot(code).base <= b.content.size())
                usable.push_back(code);
        }
        const unsigned code = random.below(2) == 0 ? usable.front() : usable[random.below(static_cast<unsigned>(usable.size()))];
        const code_slot slot = distance_slot(code);
        // A code covers its base and the values its extra bits add, but the match must not reach
        // before the start. Code 29 covers 24577 to 32768, so after 30000 bytes the farthest
        // distance drawn is 30000.
        const auto farthest = static_cast<unsigned>(
            std::min<std::size_t>(slot.base + (1u << slot.extra_bits) - 1, b.content.size()));
        b.match(length, slot.base + random.below(farthest - slot.base + 1));
    }
    b.end_block();
    return {root_literals ? "most bits read after two literals" : "most bits read", b.zlib(), b.content, 200};
}

}  // namespace

// The fast loop runs while both windows hold its margins; a window of every
// size around them starts it at every place. The windows are vectors of
// exactly their size, so a read or write past one is reported by
// AddressSanitizer; elsewhere the bytes and the result must be zlib's. What
// the loop needs, and a margin one byte short of it is caught here: 266 bytes
// of output room (two literals, then a match of 257 or 258 copied 8 bytes at
// a time, whose last stride ends 6 bytes past it) and 14 bytes of input (a
// refill after two literals of 11 bits, one after a length of 20 and one
// after the distance, each reading 8 bytes, the third 6 bytes on).
TEST(InflateRules, FastLoopStaysInsideWindowsOfEverySize)
{
    const margin_stream streams[] = {most_written(12000, 31), most_read(30000, 32, false), most_read(60000, 33, true)};
    for (const margin_stream& s : streams) {
        SCOPED_TRACE(s.name);
        byte_vector reference(s.content.size());
        // zlib has to accept the stream and give the expected bytes before it is used to judge the
        // program's inflater. The asserts end the test otherwise, since a faulty stream would fail
        // at each window size.
        ASSERT_EQ(inflate_with_zlib(s.stream.data(), s.stream.size(), reference.data(), reference.size()).status,
                  inflate_status::ok);
        ASSERT_TRUE(reference == s.content);
        // Three sweeps: small input windows with the program's output window, small output windows
        // with its input window, and both small together around the margins. The last one has 33
        // times 56, or 1848, pairs, which makes 2348 runs per processor path for the first stream
        // and 2149 for each of the others.
        std::vector<std::pair<std::size_t, std::size_t>> sizes;
        for (std::size_t in_window = 1; in_window <= 80; ++in_window)
            sizes.emplace_back(in_window, OUTPUT_WINDOW_SIZE);
        for (std::size_t out_window = s.first_out_window; out_window <= 420; ++out_window)
            sizes.emplace_back(INPUT_WINDOW_SIZE, out_window);
        for (std::size_t in_window = 8; in_window <= 40; ++in_window) {
            for (std::size_t out_window = 255; out_window <= 310; ++out_window)
                sizes.emplace_back(in_window, out_window);
        }
        for (const processor_paths paths : paths_to_test()) {
            const processor_paths_taken taken(paths);
            std::size_t failures = 0;
            for (const auto& [in_window, out_window] : sizes) {
                byte_vector out;
                const inflate_result result = inflate_through_windows(s.stream, s.content.size(), out, in_window,
                                                                      out_window, inflater_kind::own);
                // The status and the count could be right over wrong bytes, so the output is
                // compared as a whole too. The room is exactly the content's size, so a sound run
                // has to end with ok.
                if (result.status != inflate_status::ok || result.produced != s.content.size() || out != s.content) {
                    // A margin that is too small can fail at hundreds of sizes, so only the first
                    // five are described. The count goes on, and the check after the loop reports
                    // the total.
                    if (++failures <= 5)
                        ADD_FAILURE() << paths_name(paths) << ", windows of " << in_window << " and " << out_window
                                      << ": " << describe(result) << ", " << same_bytes(out, s.content).message();
                }
            }
            EXPECT_EQ(failures, 0u) << paths_name(paths) << ": of " << sizes.size() << " window sizes";
        }
    }
}
