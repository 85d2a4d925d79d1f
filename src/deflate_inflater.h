// deflate_inflater.h: the program's own inflater for zlib streams (RFC 1950
// around RFC 1951), which gives for every stream and every room exactly what
// zlib's one-shot `uncompress` gives, only faster. The rules it follows are
// written down at the top of deflate_inflater.cpp.
#pragma once

#include "inflate_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// One stream from one buffer into another, as `uncompress` would inflate it.
inflate_result inflate_buffer(const unsigned char* in, std::size_t in_size, unsigned char* out,
                              std::size_t out_size);

// One thread's inflater: its Huffman tables (about 32 KiB) are had once and
// rebuilt for every block, so nothing needs resetting between entries.
class deflate_inflater {
public:
    deflate_inflater();
    ~deflate_inflater();
    deflate_inflater(const deflate_inflater&) = delete;
    deflate_inflater& operator=(const deflate_inflater&) = delete;

    // As stream_inflater::inflate: `windows.out` must have OUTPUT_HISTORY_SIZE
    // bytes of the same buffer before it, where the last 32 KiB produced are
    // kept when the window is passed on and reused.
    inflate_result inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                           std::uint64_t out_size, const inflate_windows& windows,
                           const stop_check* stop = nullptr);

    // From one buffer into another: no window is passed on, none is needed.
    inflate_result inflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                           std::size_t out_size);

    // Has the tables, if not had yet, so that a thread need not allocate
    // them at its first entry. False when they cannot be had.
    bool prepare();

    struct tables;

private:
    std::unique_ptr<tables> tables_;
};
