// entry_compressor.cpp: one-shot zlib streams, from libdeflate where it was
// found at configure time (BRESK_PACK_WITH_LIBDEFLATE), else from zlib.
#include "entry_compressor.h"

#include <new>

#ifdef BRESK_PACK_WITH_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#ifdef BRESK_PACK_WITH_LIBDEFLATE
// Level 12 is libdeflate's slowest and smallest: an archive is packed once
// and read many times.
constexpr int COMPRESSION_LEVEL = 12;

struct entry_compressor::state {
    libdeflate_compressor* compressor = nullptr;
    ~state()
    {
        if (compressor != nullptr)
            libdeflate_free_compressor(compressor);
    }
};

std::size_t entry_compressor::bound(std::size_t size)
{
    // Without a compressor, the bound for any level.
    return libdeflate_zlib_compress_bound(nullptr, size);
}

void entry_compressor::compress(const unsigned char* content, std::size_t size, std::vector<unsigned char>& stream)
{
    if (!state_)
        state_ = std::make_unique<state>();
    if (state_->compressor == nullptr)
        state_->compressor = libdeflate_alloc_compressor(COMPRESSION_LEVEL);
    if (state_->compressor == nullptr)
        throw std::bad_alloc();
    stream.resize(bound(size));
    // Never 0 with room of the bound: that room always holds the stream.
    const std::size_t made = libdeflate_zlib_compress(state_->compressor, content, size, stream.data(), stream.size());
    if (made == 0)
        throw std::bad_alloc();
    stream.resize(made);
}

const char* entry_compressor::name()
{
    return "libdeflate level 12";
}
#else
constexpr int COMPRESSION_LEVEL = 9;

struct entry_compressor::state {};

std::size_t entry_compressor::bound(std::size_t size)
{
    return static_cast<std::size_t>(compressBound(static_cast<uLong>(size)));
}

void entry_compressor::compress(const unsigned char* content, std::size_t size, std::vector<unsigned char>& stream)
{
    stream.resize(bound(size));
    uLongf made = static_cast<uLongf>(stream.size());
    // With room of compressBound, only memory can fail it.
    if (compress2(stream.data(), &made, content, static_cast<uLong>(size), COMPRESSION_LEVEL) != Z_OK)
        throw std::bad_alloc();
    stream.resize(static_cast<std::size_t>(made));
}

const char* entry_compressor::name()
{
    return "zlib level 9";
}
#endif

entry_compressor::entry_compressor() = default;
entry_compressor::~entry_compressor() = default;
