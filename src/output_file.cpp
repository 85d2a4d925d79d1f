// output_file.cpp: creating, writing and closing one output file.
#include "output_file.h"

#include "bresk_error.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>

output_file::output_file(const std::string& name, const file_identity& archive) : name_(name)
{
    // Where nothing stands at the name yet, the new file is neither the
    // archive nor anything to cut: one call does it all.
    descriptor_ = create_new_for_writing(name);
    if (descriptor_ >= 0) {
        regular_ = true;
        return;
    }
    if (errno != EEXIST)
        throw bresk_error(ERR_OPEN_FAILED, name, "cannot create the file: " + system_cause());
    // Otherwise it is opened without cutting, so that the archive itself,
    // reached by another name or a link, can be recognised and left as it is.
    descriptor_ = open_for_writing(name);
    if (descriptor_ < 0)
        throw bresk_error(ERR_OPEN_FAILED, name, "cannot create the file: " + system_cause());
    file_status status;
    if (!status_of(descriptor_, status)) {
        const std::string cause = system_cause();
        close_quietly();
        throw bresk_error(ERR_OPEN_FAILED, name, "cannot create the file: " + cause);
    }
    if (status.identity.same_as(archive)) {
        close_quietly();
        throw bresk_error(ERR_OPEN_FAILED, name, "is the archive being unpacked; not overwritten");
    }
    regular_ = status.regular;
    // Only a regular file that holds something is cut: a new file needs no
    // cut (and one costs a flush on some file systems), and a FIFO or a
    // device in the name's place is written as it is.
    if (regular_ && status.size != 0 && !resize_file(descriptor_, 0)) {
        const std::string cause = system_cause();
        close_quietly();
        throw bresk_error(ERR_OPEN_FAILED, name, "cannot create the file: " + cause);
    }
}

output_file::~output_file()
{
    if (descriptor_ >= 0)
        close_descriptor(descriptor_);
}

void output_file::fail(const char* doing) const
{
    throw bresk_error(ERR_WRITE_FAILED, name_, std::string("cannot ") + doing + " the file: " + system_cause());
}

void output_file::write(const unsigned char* bytes, std::size_t size)
{
    while (size != 0) {
        const long long put = write_some(descriptor_, bytes, size);
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            fail("write");
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

bool output_file::extend_to(std::uint64_t size, const stop_check& stop)
{
    if (size <= written_)
        return true;
    if (!regular_) {
        // Nothing to extend on a FIFO or a device: the zeros are written,
        // with a look at the stop every MiB.
        static const unsigned char zeros[1 << 16] = {};
        for (unsigned piece = 0; written_ < size; ++piece) {
            if (piece % 16 == 0 && stop && stop())
                return false;
            write(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(size - written_, sizeof zeros)));
        }
        return true;
    }
    if (!resize_file(descriptor_, size))
        fail("write");
    written_ = size;
    return true;
}

void output_file::close()
{
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close_descriptor(descriptor) != 0)
        fail("close");
}

void output_file::close_quietly()
{
    if (descriptor_ >= 0)
        close_descriptor(descriptor_);
    descriptor_ = -1;
}
