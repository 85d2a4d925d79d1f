// inflate_io.h: what an inflater gives and where its bytes come from and go:
// the results of zlib's one-shot `uncompress` that an entry can end with, the
// windows a stream passes through, and the inflater a thread keeps.
#pragma once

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
    // Whether write_at() may be used instead, for every byte of the stream:
    // bytes at their offset, from any thread.
    virtual bool positioned() const { return false; }
    virtual void write_at(std::uint64_t, const unsigned char*, std::size_t) {}
    // May have the disk space for the bytes up to `end` before they come.
    virtual void reserve(std::uint64_t) {}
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
    virtual inflate_result inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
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
