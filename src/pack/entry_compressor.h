// entry_compressor.h: an entry's new content made into a zlib stream (RFC 1950
// around RFC 1951), with libdeflate at level 12 where the build found it, else
// with zlib at level 9. Either gives the same stream for the same content on
// every run, so the archive does not depend on which thread compressed what.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class entry_compressor {
public:
    // The compressor's working memory is had on the first compress().
    entry_compressor();
    ~entry_compressor();
    entry_compressor(const entry_compressor&) = delete;
    entry_compressor& operator=(const entry_compressor&) = delete;

    // The most bytes a stream of `size` bytes of content can take.
    static std::size_t bound(std::size_t size);
    // Compresses `size` bytes into `stream`, which is sized to the result.
    // Throws std::bad_alloc where the memory cannot be had.
    void compress(const unsigned char* content, std::size_t size, std::vector<unsigned char>& stream);
    // "libdeflate level 12" or "zlib level 9": which one this build uses.
    static const char* name();

private:
    struct state;
    std::unique_ptr<state> state_;
};
