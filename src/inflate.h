// inflate.h: inflating an entry's zlib stream, in one call into a buffer of
// its original size or through a bounded window, with the same result.
#pragma once

#include <cstddef>
#include <cstdint>

// The results of zlib's one-shot inflate that an entry can end with.
enum class inflate_status {
    ok,            // the stream ended; bytes after its end are ignored
    data_error,    // damaged, truncated, not a zlib stream, or wants a dictionary
    buffer_error,  // the stream holds more than the buffer; the buffer holds its first part
    memory_error,  // the inflater could not obtain its working memory
};

struct inflate_result {
    inflate_status status;
    std::size_t produced;  // bytes of the output the stream produced
    // A data error after every byte of the room was produced, found to be
    // the stream's Adler-32 check alone (set by the callers that look).
    bool check_failed = false;
};

const char* describe(inflate_status status);

// Inflates one zlib stream (RFC 1950) with zlib's `uncompress`.
inflate_result inflate_with_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                 std::size_t out_size);

// Inflates one zlib stream as the program does: with zlib's `uncompress`, or
// in a build configured with BRESK_LIBDEFLATE=ON with libdeflate first and
// zlib for every stream libdeflate refuses. That build gives zlib's result
// except on the streams libdeflate accepts and zlib refuses (see the README).
inflate_result inflate_entry(const unsigned char* in, std::size_t in_size, unsigned char* out,
                             std::size_t out_size);

#ifdef BRESK_HAVE_LIBDEFLATE
// Inflates one zlib stream with libdeflate alone. It does not say how much it
// produced before a failure, so `produced` is then 0.
inflate_result inflate_with_libdeflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                       std::size_t out_size);
#endif

// True when the stream, given `out_size` bytes of room, fails only on its
// trailing Adler-32 check: the data itself decoded whole. Costs a second
// inflate, into a small window; meant for entries already found damaged.
bool stream_fails_only_its_check(const unsigned char* in, std::size_t in_size, std::size_t out_size);

// Where a streamed entry's bytes come from and go to. Either may throw; the
// inflater lets the exception pass and frees what it holds.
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

// Inflates `in_size` bytes from `source` with room for `out_size` bytes of
// output, passing the output on through `out_window`, and gives exactly what
// inflate_with_zlib gives for the same stream and room: the same status and
// count, and the same bytes written in order. Memory: the two windows and
// zlib's own state, whatever the sizes.
inflate_result inflate_streaming(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                                 std::uint64_t out_size, unsigned char* in_window,
                                 std::size_t in_window_size, unsigned char* out_window,
                                 std::size_t out_window_size);
