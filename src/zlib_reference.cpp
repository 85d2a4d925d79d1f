// zlib_reference.cpp: zlib's `uncompress`, zlib's inflate through windows
// with a stream state kept from entry to entry, and the own inflater from one
// buffer into another.
#include "zlib_reference.h"

#include "inflate/deflate_inflater.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zlib.h>


// Entry sizes are signed 32-bit fields, so both sizes fit zlib's uLong on
// every platform, including those where it is 32 bits wide.
inflate_result inflate_with_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                 std::size_t out_size)
{
    uLongf length = static_cast<uLongf>(out_size);
    const int code = uncompress(out, &length, in, static_cast<uLong>(in_size));
    // On a failure zlib leaves in `length` the bytes it produced, except for an
    // empty buffer, where it produced none that it kept.
    const std::size_t produced = length <= out_size ? static_cast<std::size_t>(length) : out_size;
    switch (code) {
    case Z_OK: return {inflate_status::ok, produced};
    case Z_BUF_ERROR: return {inflate_status::buffer_error, produced};
    case Z_MEM_ERROR: return {inflate_status::memory_error, produced};
    default: return {inflate_status::data_error, produced};
    }
}


void zlib_inflater::state_deleter::operator()(z_stream_s* stream) const
{
    inflateEnd(stream);
    delete stream;
}

zlib_inflater::zlib_inflater(zlib_allocator allocator) : allocator_(allocator) {}
zlib_inflater::~zlib_inflater() = default;

bool zlib_inflater::prepare() { return ready(); }

bool zlib_inflater::ready()
{
    if (stream_) {
        // Keeps the state and its 32 KiB history window for the next stream.
        if (used_ && inflateReset(stream_.get()) != Z_OK)
            stream_.reset();
        used_ = false;
        if (stream_)
            return true;
    }
    std::unique_ptr<z_stream_s, state_deleter> made(new (std::nothrow) z_stream_s{});
    if (!made)
        return false;
    made->zalloc = allocator_.allocate;
    made->zfree = allocator_.release;
    if (inflateInit(made.get()) != Z_OK) {
        // Nothing for inflateEnd to free.
        delete made.release();
        return false;
    }
    stream_ = std::move(made);
    return true;
}

// The loop and the mapping of its end are `uncompress`'s own (zlib 1.2.x
// uncompr.c), with the whole destination replaced by a window that is passed
// on and reused whenever it fills, and the source fed the same way. zlib's
// inflate gives the same bytes and the same verdict however its input and
// output are split, so only where the bytes live differs.
inflate_result zlib_inflater::inflate(byte_source& source, std::uint64_t in_size, byte_sink& sink,
                                      std::uint64_t out_size, const inflate_windows& windows,
                                      const stop_check* stop)
{
    if (!ready())
        return {inflate_status::memory_error, 0};
    used_ = true;
    z_stream& stream = *stream_;

    // `uncompress` with no room at all still inflates into one byte of its
    // own, to tell a stream with output from one without.
    unsigned char no_room[1];
    unsigned char* out_window = out_size != 0 ? windows.out : no_room;
    std::size_t out_window_size = out_size != 0 ? windows.out_size : 1;
    std::uint64_t out_left = out_size != 0 ? out_size : 1;

    // Passes on the output that the current window holds.
    const auto pass_on = [&] {
        const std::size_t window_used = out_window_size - stream.avail_out;
        if (out_size != 0 && window_used != 0)
            sink.write(out_window, window_used);
    };
    std::uint64_t in_left = in_size;
    stream.next_in = windows.in;
    stream.avail_in = 0;
    stream.avail_out = 0;
    int code = Z_OK;
    bool window_given = false;
    do {
        const bool output_full = stream.avail_out == 0;
        const bool input_used = stream.avail_in == 0 && in_left != 0;
        // A window's worth of work lies between two looks at the stop.
        if ((output_full || input_used) && stop != nullptr && (*stop)())
            return {inflate_status::stopped, out_size != 0 ? stream.total_out : 0};
        if (output_full) {
            if (window_given)
                pass_on();
            const auto room = static_cast<uInt>(std::min<std::uint64_t>(out_left, out_window_size));
            stream.next_out = out_window;
            stream.avail_out = room;
            out_window_size = room;
            out_left -= room;
            window_given = true;
        }
        if (input_used) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, windows.in_size));
            source.read(windows.in, size);
            stream.next_in = windows.in;
            stream.avail_in = static_cast<uInt>(size);
            in_left -= size;
        }
        code = ::inflate(&stream, Z_NO_FLUSH);
    } while (code == Z_OK);
    pass_on();

    const std::uint64_t produced = out_size != 0 ? stream.total_out : 0;
    // A buffer error with room left means the input ran out: a cut stream.
    // With no room at all, `uncompress` counts any output as room wanted.
    const bool room_left = out_left + stream.avail_out != 0 || (out_size == 0 && stream.total_out != 0);
    const auto result = [&](inflate_status status) { return inflate_result{status, produced}; };
    switch (code) {
    case Z_STREAM_END: return result(inflate_status::ok);
    case Z_DATA_ERROR: {
        inflate_result damaged = result(inflate_status::data_error);
        // zlib's own word for a stream whose data decoded but whose check did not match.
        damaged.check_failed = out_size != 0 && produced == out_size && stream.msg != nullptr &&
                               std::strcmp(stream.msg, "incorrect data check") == 0;
        return damaged;
    }
    case Z_BUF_ERROR: {
        if (room_left)
            return result(inflate_status::data_error);
        inflate_result full = result(inflate_status::buffer_error);
        // Whether the stream goes on past the room or its input ran out
        // inside the last block or the check: one more byte of room tells.
        unsigned char probe[1];
        stream.next_out = probe;
        stream.avail_out = sizeof probe;
        const int next = ::inflate(&stream, Z_NO_FLUSH);
        full.cut_short = next == Z_BUF_ERROR && stream.avail_out == sizeof probe && stream.avail_in == 0 &&
                         in_left == 0;
        return full;
    }
    case Z_MEM_ERROR: return result(inflate_status::memory_error);
    default: return result(inflate_status::data_error);  // Z_NEED_DICT, Z_STREAM_ERROR
    }
}

namespace {

// The stream is its own first and only window: nothing is copied.
class buffer_source : public byte_source {
public:
    explicit buffer_source(const unsigned char* bytes) : next_(bytes) {}
    void read(unsigned char* into, std::size_t size) override
    {
        if (into != next_)
            std::memcpy(into, next_, size);
        next_ += size;
    }

private:
    const unsigned char* next_;
};

// The bytes are inflated in place: nothing to pass on.
class in_place_sink : public byte_sink {
public:
    void write(const unsigned char*, std::size_t) override {}
};

}  // namespace

// One window of each as large as the stream and the room, the caller's own
// buffers: the decoder only reads its input window, and the one output
// window, never passed on before the end, is `out` itself. A read past the
// stream is so a read past the caller's buffer, which the sanitizers see.
inflate_result inflate_buffer(const unsigned char* in, std::size_t in_size, unsigned char* out,
                              std::size_t out_size)
{
    thread_local deflate_inflater inflater;
    buffer_source source(in);
    in_place_sink in_place;
    unsigned char* const input = const_cast<unsigned char*>(in);
    return inflater.inflate(source, in_size, in_place, out_size, {input, in_size, out, out_size}, nullptr);
}
