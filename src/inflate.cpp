// inflate.cpp: inflating an entry's zlib stream into a buffer of its original
// size with zlib's `uncompress`, or with libdeflate first where it is built in.
#include "bresk_archive.h"

#include <zlib.h>

#ifdef BRESK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

const char* describe(inflate_status status)
{
    switch (status) {
    case inflate_status::ok: return "complete";
    case inflate_status::data_error: return "damaged compressed data (zlib data error)";
    case inflate_status::buffer_error:
        return "compressed data longer than the original size (zlib buffer error)";
    case inflate_status::memory_error: return "the inflater ran out of memory (zlib memory error)";
    }
    return "unknown inflate result";
}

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

#ifdef BRESK_HAVE_LIBDEFLATE

namespace {

struct decompressor_deleter {
    void operator()(libdeflate_decompressor* decompressor) const
    {
        libdeflate_free_decompressor(decompressor);
    }
};

// One decompressor for the thread's whole run: it holds only tables that
// every call rebuilds, so there is nothing to reset between entries.
libdeflate_decompressor* thread_decompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, decompressor_deleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

}  // namespace

inflate_result inflate_with_libdeflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                       std::size_t out_size)
{
    libdeflate_decompressor* decompressor = thread_decompressor();
    if (decompressor == nullptr)
        return {inflate_status::memory_error, 0};
    std::size_t produced = 0;
    // Stops at the end of the zlib stream; bytes after it are ignored, as
    // zlib ignores them.
    switch (libdeflate_zlib_decompress(decompressor, in, in_size, out, out_size, &produced)) {
    case LIBDEFLATE_SUCCESS: return {inflate_status::ok, produced};
    case LIBDEFLATE_INSUFFICIENT_SPACE: return {inflate_status::buffer_error, 0};
    default: return {inflate_status::data_error, 0};
    }
}

inflate_result inflate_entry(const unsigned char* in, std::size_t in_size, unsigned char* out,
                             std::size_t out_size)
{
    const inflate_result fast = inflate_with_libdeflate(in, in_size, out, out_size);
    if (fast.status == inflate_status::ok)
        return fast;
    // Damaged, too long, or no memory: zlib decides, and overwrites whatever
    // the first try left in the buffer. A stream that libdeflate accepts and
    // zlib would refuse keeps libdeflate's result; that is the opt-in build's
    // one difference.
    return inflate_with_zlib(in, in_size, out, out_size);
}

#else

inflate_result inflate_entry(const unsigned char* in, std::size_t in_size, unsigned char* out,
                             std::size_t out_size)
{
    return inflate_with_zlib(in, in_size, out, out_size);
}

#endif
