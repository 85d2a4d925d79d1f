// zlib_reference.h: zlib's inflater, the reference that the program's own is
// held to: its one-shot `uncompress`, its inflate through the program's
// windows, and the own inflater from one buffer into another to compare with
// them. Tests and fuzz targets link it; the program only in the build that
// inflates with zlib (BRESK_INFLATE_WITH_ZLIB).
#pragma once

#include "inflate/inflate_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct z_stream_s;  // zlib's stream state

// Inflates one zlib stream (RFC 1950) with zlib's `uncompress`.
inflate_result inflate_with_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                 std::size_t out_size);

// The program's own inflater, from one buffer into another, as `uncompress`
// would inflate it.
inflate_result inflate_buffer(const unsigned char* in, std::size_t in_size, unsigned char* out,
                              std::size_t out_size);

// How zlib obtains and gives back its working memory (zlib's alloc_func and
// free_func); null for its own. Tests hand it one that fails.
struct zlib_allocator {
    void* (*allocate)(void* opaque, unsigned items, unsigned size) = nullptr;
    void (*release)(void* opaque, void* address) = nullptr;
};

// zlib's inflater through the program's windows: a stream state (about
// 40 KiB) made once and reset between entries.
class zlib_inflater : public stream_inflater {
public:
    explicit zlib_inflater(zlib_allocator allocator = {});
    ~zlib_inflater() override;
    zlib_inflater(const zlib_inflater&) = delete;
    zlib_inflater& operator=(const zlib_inflater&) = delete;

    inflate_result inflate(byte_source& source, std::uint64_t in_size, byte_sink& sink,
                           std::uint64_t out_size, const inflate_windows& windows,
                           const stop_check* stop) override;
    bool prepare() override;

private:
    // Makes the state on first use, resets it after; false when zlib cannot
    // obtain its memory.
    bool ready();

    struct state_deleter {
        void operator()(z_stream_s* stream) const;
    };
    zlib_allocator allocator_;
    std::unique_ptr<z_stream_s, state_deleter> stream_;
    bool used_ = false;  // inflated a stream since it was made or reset
};
