// inflate_io.h: what an inflater gives: the results of zlib's one-shot
// `uncompress` that an entry can end with, the windows a stream passes
// through, and the inflater a thread keeps. Its bytes come and go through
// the doors of byte_doors.h.
#pragma once

#include "byte_doors.h"
#include "stop_flag.h"

#include <cstddef>
#include <cstdint>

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

// The windows one stream passes through: its input is read into `in`, its
// output is inflated into `out` and passed on whenever that fills.
struct inflate_windows {
    unsigned char* in;
    std::size_t in_size;
    unsigned char* out;
    std::size_t out_size;
};

// The bytes before an output window that belong to its buffer: the history
// of 32 KiB that a match may reach back into once earlier output has been
// passed on.
constexpr std::size_t OUTPUT_HISTORY_SIZE = std::size_t{32} << 10;

// One thread's inflater, made once and used for every entry it inflates: the
// program's own (deflate_inflater.h), or zlib's in the build that inflates
// with zlib and in the tests (zlib_reference.h).
class stream_inflater {
public:
    virtual ~stream_inflater() = default;

    // Inflates `in_size` bytes from `source` with room for `out_size` bytes
    // of output, and gives exactly what zlib's `uncompress` gives for the
    // same stream and room: the same status and count, and the same bytes
    // passed on in order. `stop`, where given, is asked between windows; when
    // it says so the result is `stopped`. `windows.out` has
    // OUTPUT_HISTORY_SIZE bytes of its buffer before it, where the last
    // 32 KiB produced are kept when the window is passed on and reused.
    virtual inflate_result inflate(byte_source& source, std::uint64_t in_size, byte_sink& sink,
                                   std::uint64_t out_size, const inflate_windows& windows,
                                   const stop_check* stop) = 0;

    // Has the inflater's working memory, so that the thread that uses it
    // need not. False when it cannot be had; inflate() then tries again, and
    // fails with memory_error.
    virtual bool prepare() = 0;

    // The program's own inflater, which can take a stream up again at a
    // block boundary; null for zlib's.
    virtual class deflate_inflater* resumable() { return nullptr; }
};
