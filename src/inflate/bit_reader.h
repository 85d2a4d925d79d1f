// bit_reader.h: the bits of a zlib stream as the decoder takes them, from an
// input window that its source refills, and the rules that let the fast loop
// read ahead of what it uses and hand the rest back.
//
// - What is buffered: `bits` holds `count` bits taken from the input and not
//   yet used, the next to be used lowest, none above bit `count`. Input is
//   taken in whole bytes; `next` is the first byte of the window not taken.
// - The careful steps take a byte only when the bits they need are not all
//   buffered, or a word where the window holds one, whose whole unused
//   bytes they hand back when the step is done; so once a step has dropped
//   what it used, fewer than 8 bits are left: at every careful symbol
//   boundary `count < 8`. The decoder's loops of exact room and of code
//   lengths, which take a word for each symbol, hand back the same way.
// - A refill may read ahead: the fast loop loads the 8 bytes at `next` at once
//   (deflate's bits run from the least significant bit of each byte, so the
//   stream's order is a little-endian load), takes as many whole bytes as fit
//   beside what is buffered, and may end up using none of them. It runs only
//   while the window holds FAST_INPUT_MARGIN bytes from `next` on, so no load
//   passes the window's end.
// - The hand-back: where the fast loop stops, the whole bytes among its
//   unused bits go back (`next` moves back over them) and only the bits of a
//   partly used byte stay. Those bytes are in the current window because the
//   fast loop starts at a careful boundary, with fewer than 8 bits buffered:
//   every whole byte it holds it loaded itself from this window, never one
//   kept from an earlier window that the source has since overwritten.
#pragma once

#include "huffman_tables.h"
#include "inflate_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether eight bytes in the stream's order can be had with one load: on a
// little-endian machine, unless the build asks for the portable paths only
// (BRESK_PORTABLE).
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || defined(_M_X64) || defined(_M_IX86)) && \
    !defined(BRESK_PORTABLE)
constexpr bool ONE_LOAD_LITTLE_ENDIAN = true;
#else
constexpr bool ONE_LOAD_LITTLE_ENDIAN = false;
#endif

// Eight bytes in the stream's order: one load where the machine's order is
// the stream's, else (or when `portable`) a byte at a time, as every machine can.
template <bool portable>
inline std::uint64_t load_le64(const unsigned char* bytes)
{
    if constexpr (ONE_LOAD_LITTLE_ENDIAN && !portable) {
        std::uint64_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    } else {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < 8; ++i)
            value |= std::uint64_t{bytes[i]} << (8 * i);
        return value;
    }
}

// The same, stored: the fast loop's words of output.
template <bool portable>
inline void store_le64(unsigned char* bytes, std::uint64_t value)
{
    if constexpr (ONE_LOAD_LITTLE_ENDIAN && !portable) {
        std::memcpy(bytes, &value, sizeof value);
    } else {
        for (unsigned i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

class bit_reader {
public:
    explicit bit_reader(const stop_check* stop) : stop_(stop) {}

    // A first window's bytes, and where the `left` bytes after them come
    // from: read by `source` into `window`, `window_size` at a time.
    // `first` is the stream offset of `bytes`: bit_position() counts from
    // the stream's start.
    void set_input(const unsigned char* bytes, std::size_t size, byte_source* source, unsigned char* window,
                   std::size_t window_size, std::uint64_t left, std::uint64_t first = 0)
    {
        next = bytes;
        end = bytes + size;
        end_offset_ = first + size;
        source_ = source;
        window_ = window;
        window_size_ = window_size;
        left_ = left;
    }

    // Reads the next window once this one is used up. False where the input
    // has no more bytes, or a stop was asked (then stopped() says so).
    bool next_window()
    {
        if (left_ == 0)
            return false;
        if (stop_ != nullptr && (*stop_)()) {
            stopped_ = true;
            return false;
        }
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, window_size_));
        source_->read(window_, size);
        left_ -= size;
        end_offset_ += size;
        next = window_;
        end = window_ + size;
        return true;
    }

    // Makes at least `wanted` (at most 32) bits ready, a byte at a time;
    // false where the input ends first.
    bool need(unsigned wanted)
    {
        while (count < wanted) {
            if (next == end && !next_window())
                return false;
            take_byte();
        }
        return true;
    }
    unsigned peek(unsigned wanted) const { return static_cast<unsigned>(bits & ((std::uint64_t{1} << wanted) - 1)); }
    void drop(unsigned used)
    {
        bits >>= used;
        count -= used;
    }
    // To the next byte boundary: a stored block's lengths and the check
    // start there.
    void align_to_byte() { drop(count & 7); }

    // Finds the next code's entry in `table` and how many bits it takes, its
    // extra bits included, taking bytes until they are all buffered; false
    // where the input ends first.
    bool decode(const std::uint32_t* table, unsigned root, std::uint32_t& entry, unsigned& used)
    {
        for (;;) {
            std::uint32_t found = table[peek(root)];
            unsigned wanted = entry_bits(found);
            if (entry_kind_of(found) == link_entry) {
                if (count >= root) {
                    found = table[entry_value(found) + ((bits >> root) & ((1u << link_sub_bits(found)) - 1))];
                    wanted = root + entry_bits(found);
                } else {
                    wanted = root + 1;
                }
            }
            if (wanted <= count) {
                entry = found;
                used = wanted;
                return true;
            }
            if (next == end && !next_window())
                return false;
            take_byte();
        }
    }

    // A careful step's bits a word at a time, where the window holds 8 bytes
    // from `next`: the whole bytes that fit beside the bits buffered, at
    // least 56 bits, enough for a literal/length and a distance with their
    // extra bits, or for three code lengths with their repeat bits. The
    // step then decodes with decode_buffered() and hands back the whole
    // bytes it leaves with hand_back() before the next step, so that
    // careful boundaries keep fewer than 8 bits. False where the window is
    // too short: the step then takes a byte at a time.
    bool take_word()
    {
        if (end - next < 8)
            return false;
        bits |= load_le64<false>(next) << count;
        next += (63 - count) >> 3;
        count |= 56;
        return true;
    }
    // decode() where the code's bits are known to be buffered.
    void decode_buffered(const std::uint32_t* table, unsigned root, std::uint32_t& entry, unsigned& used) const
    {
        entry = lookup_entry(table, root, bits, used);
    }
    // Gives the whole bytes among the bits buffered back to the window.
    // Right only after take_word() in the same step, with no window read in
    // between: they are then all from this window.
    void hand_back()
    {
        next -= count >> 3;
        count &= 7;
        bits &= (std::uint64_t{1} << count) - 1;
    }

    // The bits of the stream before the next one to be used.
    std::uint64_t bit_position() const
    {
        return (end_offset_ - static_cast<std::uint64_t>(end - next)) * 8 - count;
    }

    // Whether every bit of the input is used.
    bool used_up() const { return count == 0 && next == end && left_ == 0; }
    bool stopped() const { return stopped_; }

    // The window's bytes from `next` to `end`, and the bits taken from
    // before `next` and not yet used: the fast loop and stored copies work
    // on them directly.
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;
    std::uint64_t bits = 0;
    unsigned count = 0;

private:
    void take_byte()
    {
        bits |= std::uint64_t{*next++} << count;
        count += 8;
    }

    const stop_check* stop_;
    bool stopped_ = false;
    byte_source* source_ = nullptr;
    unsigned char* window_ = nullptr;
    std::size_t window_size_ = 0;
    std::uint64_t left_ = 0;        // bytes of the stream not yet read into a window
    std::uint64_t end_offset_ = 0;  // the stream offset of `end`
};
