// deflate_inflater.h: the program's own inflater for zlib streams (RFC 1950
// around RFC 1951), which gives for every stream and every room exactly what
// zlib's one-shot `uncompress` gives, only faster. The rules it follows are
// written down at the top of deflate_inflater.cpp.
#pragma once

#include "inflate_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// A place between two blocks of a stream where its decoding can be taken up
// again, with what the decoder had there.
struct block_boundary {
    std::uint64_t bit = 0;       // bits of the stream before it; 0: the stream's start, before its header
    std::uint64_t produced = 0;  // bytes produced before it
    std::uint32_t adler = 1;     // their Adler-32
    // Their last min(produced, 32 KiB), which later matches may reach into.
    const unsigned char* history = nullptr;
    std::size_t history_size = 0;
    // Where a decoder paused: the bytes copied by the stored blocks in a
    // row that end at it, as far as it saw them (0 after any other block,
    // and before one where asked), and whether the final block is next.
    std::uint64_t stored_run = 0;
    bool final_next = false;
};

// Its Huffman tables (about 32 KiB) are had once and rebuilt for every
// block, so nothing needs resetting between entries.
class deflate_inflater : public stream_inflater {
public:
    deflate_inflater();
    ~deflate_inflater() override;
    deflate_inflater(const deflate_inflater&) = delete;
    deflate_inflater& operator=(const deflate_inflater&) = delete;

    inflate_result inflate(byte_source& source, std::uint64_t in_size, byte_sink& sink,
                           std::uint64_t out_size, const inflate_windows& windows,
                           const stop_check* stop) override;
    bool prepare() override;

    // Part of a stream: from `from` up to the first block boundary at or
    // after bit `pause_at` (a non-final block's end), or to the stream's end;
    // with `before_final`, also at the boundary before the final block's
    // header, wherever it is, so that the caller may join the Adler-32 of the
    // bytes before it before the trailer is checked (`paused.final_next`);
    // with `before_unstored`, also where a run of stored blocks ends, before
    // the header of the first block after it that is not one (at once,
    // where the block at `from` is not).
    // `source` gives the stream's bytes from byte `from.bit / 8` on; it is
    // the rest of the stream, `in_size` bytes from its start in all, and the
    // room is `out_size` bytes from its start. Where it pauses, true is
    // returned and `paused` is the boundary, its history in `windows.out`'s
    // buffer until the next call, every byte before it passed on. Else the
    // result is inflate()'s for the whole stream, as if it had been
    // inflated in one call from its start, given that `from` was met on the
    // way; `out_size` is not 0.
    bool inflate_part(byte_source& source, std::uint64_t in_size, byte_sink& sink, std::uint64_t out_size,
                      const inflate_windows& windows, const stop_check* stop, const block_boundary& from,
                      std::uint64_t pause_at, bool before_final, bool before_unstored, block_boundary& paused,
                      inflate_result& result);
    deflate_inflater* resumable() override { return this; }

    struct tables;

private:
    std::unique_ptr<tables> tables_;
};
