// standard_output.cpp: the report's buffer over descriptor 1.
#include "standard_output.h"

#include "platform.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

standard_output_buffer::standard_output_buffer()
{
    setp(buffer_, buffer_ + sizeof buffer_);
}

standard_output_buffer::~standard_output_buffer()
{
    flush();
}

void standard_output_buffer::write_out(const char* bytes, std::size_t size)
{
    // After a failure the rest of the report is dropped: nobody will read it,
    // and extraction must not wait on it. Into a pipe or a terminal, a stop
    // ends a write that waits (EINTR).
    while (size != 0 && cause_.empty()) {
        const long long put = write_waking(1, bytes, size);
        if (put <= 0) {
            cause_ = put < 0 ? system_cause() : std::strerror(ENOSPC);
            break;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

bool standard_output_buffer::flush()
{
    write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    return cause_.empty();
}

standard_output_buffer::int_type standard_output_buffer::overflow(int_type byte)
{
    flush();
    if (!traits_type::eq_int_type(byte, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(byte);
        pbump(1);
    }
    return traits_type::not_eof(byte);
}

std::streamsize standard_output_buffer::xsputn(const char* bytes, std::streamsize size)
{
    const auto length = static_cast<std::size_t>(size);
    if (length > static_cast<std::size_t>(epptr() - pptr())) {
        flush();
        if (length >= sizeof buffer_) {
            write_out(bytes, length);
            return size;
        }
    }
    std::memcpy(pptr(), bytes, length);
    pbump(static_cast<int>(length));
    return size;
}

int standard_output_buffer::sync()
{
    flush();
    return 0;
}
