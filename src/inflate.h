// inflate.h: inflating an entry's zlib stream through fixed windows, with
// exactly the result of zlib's one-shot `uncompress` into a buffer of the
// entry's original size.
#pragma once

#include "stop_flag.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct z_stream_s;  // zlib's stream state

// The results of zlib's one-shot inflate that an entry can end with.
enum class inflate_status {
    ok,            // the stream ended; bytes after its end are ignored
    data_error,    // damaged, truncated, not a zlib stream, or wants a dictionary
    buffer_error,  // the stream holds more than the room; the room holds its first part
    memory_error,  // the inflater could not obtain its working memory
    stopped,       // asked to stop between windows; what was passed on is incomplete
};

struct inflate_result {
    inflate_status status;
    std::uint64_t produced;  // bytes of the room the stream produced
    // A data error after every byte of the room was produced, found to be
    // the stream's Adler-32 check alone.
    bool check_failed = false;
    // A buffer error after every byte of the room was produced, where the
    // stream would give no further byte because its input ran out: it is cut
    // short, not longer than the room.
    bool cut_short = false;
};

// Inflates one zlib stream (RFC 1950) with zlib's `uncompress`: the reference
// every other way of inflating here must agree with.
inflate_result inflate_with_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                 std::size_t out_size);

#ifdef BRESK_HAVE_LIBDEFLATE
// Inflates one zlib stream with libdeflate alone. It does not say how much it
// produced before a failure, so `produced` is then 0.
inflate_result inflate_with_libdeflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                       std::size_t out_size);
#endif

// Where an entry's stream comes from and where its bytes go. Either may
// throw; the inflater lets the exception pass and stays usable.
class inflate_source {
public:
    virtual ~inflate_source() = default;
    // Fills `into` with the next `size` bytes of the stream.
    virtual void read(unsigned char* into, std::size_t size) = 0;
};

class inflate_sink {
public:
    virtual ~inflate_sink() = default;
    virtual void write(const unsigned char* bytes, std::size_t size) = 0;
};

// The windows one stream passes through: its input is read into `in`, its
// output is inflated into `out` and passed on whenever that fills.
struct inflate_windows {
    unsigned char* in;
    std::size_t in_size;
    unsigned char* out;
    std::size_t out_size;
};

// How zlib obtains and gives back its working memory (zlib's alloc_func and
// free_func); null for its own. Tests hand it one that fails.
struct zlib_allocator {
    void* (*allocate)(void* opaque, unsigned items, unsigned size) = nullptr;
    void (*release)(void* opaque, void* address) = nullptr;
};

// One thread's inflater: a zlib stream state made once and reset between
// entries, so that its memory (about 40 KiB) is had once per thread.
class stream_inflater {
public:
    explicit stream_inflater(zlib_allocator allocator = {});
    ~stream_inflater();
    stream_inflater(const stream_inflater&) = delete;
    stream_inflater& operator=(const stream_inflater&) = delete;

    // Inflates `in_size` bytes from `source` with room for `out_size` bytes
    // of output, and gives exactly what inflate_with_zlib gives for the same
    // stream and room: the same status and count, and the same bytes passed
    // on in order. `stop`, where given, is asked between windows; when it
    // says so the result is `stopped`. In the libdeflate build, a stream
    // whose input and output each fit a window is tried with libdeflate first.
    inflate_result inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                           std::uint64_t out_size, const inflate_windows& windows,
                           const stop_check* stop = nullptr);

private:
    // Makes the state on first use, resets it after; false when zlib cannot
    // obtain its memory.
    bool ready();
    inflate_result inflate_with_zlib_windows(inflate_source& source, std::uint64_t in_left,
                                             std::size_t preloaded, inflate_sink& sink,
                                             std::uint64_t out_size, const inflate_windows& windows,
                                             const stop_check* stop);

    struct state_deleter {
        void operator()(z_stream_s* stream) const;
    };
    zlib_allocator allocator_;
    std::unique_ptr<z_stream_s, state_deleter> stream_;
    bool used_ = false;  // inflated a stream since it was made or reset
};
