// inflate.h: inflating an entry's zlib stream through fixed windows, with
// exactly the result of zlib's one-shot `uncompress` into a buffer of the
// entry's original size: by the program's own inflater, or by zlib's, the
// reference that the own one is held to.
#pragma once

#include "deflate_inflater.h"
#include "inflate_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct z_stream_s;  // zlib's stream state

// Inflates one zlib stream (RFC 1950) with zlib's `uncompress`: the reference
// every other way of inflating here must agree with.
inflate_result inflate_with_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                 std::size_t out_size);


// How zlib obtains and gives back its working memory (zlib's alloc_func and
// free_func); null for its own. Tests hand it one that fails.
struct zlib_allocator {
    void* (*allocate)(void* opaque, unsigned items, unsigned size) = nullptr;
    void (*release)(void* opaque, void* address) = nullptr;
};

// Which inflater inflates an entry. The build chooses the program's; tests
// and the fuzz targets use both.
enum class inflater_kind { own, zlib };

#ifdef BRESK_INFLATE_WITH_ZLIB
constexpr inflater_kind BUILT_IN_INFLATER = inflater_kind::zlib;
#else
constexpr inflater_kind BUILT_IN_INFLATER = inflater_kind::own;
#endif

// One thread's inflater, made once and used for every entry: the own one's
// tables (about 32 KiB), or a zlib stream state reset between entries
// (about 40 KiB).
class stream_inflater {
public:
    explicit stream_inflater(inflater_kind kind = BUILT_IN_INFLATER, zlib_allocator allocator = {});
    ~stream_inflater();
    stream_inflater(const stream_inflater&) = delete;
    stream_inflater& operator=(const stream_inflater&) = delete;

    // Inflates `in_size` bytes from `source` with room for `out_size` bytes
    // of output, and gives exactly what inflate_with_zlib gives for the same
    // stream and room: the same status and count, and the same bytes passed
    // on in order. `stop`, where given, is asked between windows; when it
    // says so the result is `stopped`. `windows.out` has OUTPUT_HISTORY_SIZE
    // bytes of its buffer before it.
    inflate_result inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                           std::uint64_t out_size, const inflate_windows& windows,
                           const stop_check* stop = nullptr);

    // Has the inflater's working memory (the own one's tables, or zlib's
    // stream state), so that the thread that uses it need not. False when it
    // cannot be had; inflate() then tries again, and fails with memory_error.
    bool prepare();

private:
    // Makes the state on first use, resets it after; false when zlib cannot
    // obtain its memory.
    bool ready();
    inflate_result inflate_with_zlib_windows(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                                             std::uint64_t out_size, const inflate_windows& windows,
                                             const stop_check* stop);

    struct state_deleter {
        void operator()(z_stream_s* stream) const;
    };
    inflater_kind kind_;
    deflate_inflater own_;
    zlib_allocator allocator_;
    std::unique_ptr<z_stream_s, state_deleter> stream_;
    bool used_ = false;  // inflated a stream since it was made or reset
};
