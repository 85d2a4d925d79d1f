// deflate_inflater.h: the program's own inflater for zlib streams (RFC 1950
// around RFC 1951), which gives for every stream and every room exactly what
// zlib's one-shot `uncompress` gives, only faster. The rules it follows are
// written down at the top of deflate_inflater.cpp.
#pragma once

#include "inflate_io.h"

#include <cstdint>
#include <memory>

// Its Huffman tables (about 32 KiB) are had once and rebuilt for every
// block, so nothing needs resetting between entries.
class deflate_inflater : public stream_inflater {
public:
    deflate_inflater();
    ~deflate_inflater() override;
    deflate_inflater(const deflate_inflater&) = delete;
    deflate_inflater& operator=(const deflate_inflater&) = delete;

    inflate_result inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                           std::uint64_t out_size, const inflate_windows& windows,
                           const stop_check* stop) override;
    bool prepare() override;

    struct tables;

private:
    std::unique_ptr<tables> tables_;
};
