// archive_file.cpp: opening the archive, and every read of it checked against
// the file's size first.
#include "archive_file.h"

#include "bresk_error.h"
#include "bresk_format.h"
#include "platform.h"

#include <cerrno>

// Both constructors end in take_over, which accepts a descriptor only if it is no directory and
// has a size, and fixes that size for the object's lifetime. Callers first pass a range to
// require, which compares it with the fixed size, then fetch it with read_some or read_exactly,
// which do not check it again. A file that shrinks in between shows up as a short read, which
// read_exactly turns into the throw_cut error.
archive_file::archive_file(const std::string& path) : path_(path)
{
    const int descriptor = open_for_reading(path);
    if (descriptor < 0) {
        // Fetched before is_directory is called, because a further system call may overwrite the
        // error left by the failed open.
        const std::string cause = system_cause();
        // Some systems refuse to open a directory at all, with a cause that
        // does not say why.
        if (is_directory(path))
            throw bresk_error(ERR_OPEN_FAILED, path, "cannot open the archive: it is a directory");
        throw bresk_error(ERR_OPEN_FAILED, path, "cannot open the archive: " + cause);
    }
    take_over(descriptor);
}

archive_file::archive_file(int descriptor, const std::string& name) : path_(name)
{
    take_over(descriptor);
}

void archive_file::take_over(int descriptor)
{
    // A constructor that throws runs no destructor: the descriptor is closed here.
    struct closer {
        int descriptor;
        bool armed = true;
        ~closer()
        {
            if (armed)
                close_descriptor(descriptor);
        }
    } guard{descriptor};
    if (is_directory(descriptor))
        throw bresk_error(ERR_OPEN_FAILED, path_, "cannot open the archive: it is a directory");
    const std::int64_t size = file_size(descriptor);
    if (size < 0)
        throw bresk_error(ERR_OPEN_FAILED, path_, "cannot open the archive: it is not a seekable file");
    size_ = static_cast<std::uint64_t>(size);
    identity_ = identity_of(descriptor);
    descriptor_ = descriptor;
    // descriptor_ owns the descriptor now; a guard still armed would close it here and the
    // destructor would close it again.
    guard.armed = false;
}

archive_file::~archive_file()
{
    if (descriptor_ >= 0)
        close_descriptor(descriptor_);
}

// Written as subtractions, so no sum of untrusted numbers can wrap.
void archive_file::require(std::uint64_t position, std::uint64_t size, const part_name& what,
                           std::uint64_t ahead) const
{
    // Each subtraction runs only after the test before it rules out wrapping. With size_ 100,
    // position 40 and ahead 12, at most 48 bytes pass.
    if (position <= size_ && ahead <= size_ - position && size <= size_ - position - ahead)
        return;
    const std::uint64_t at = ahead <= UINT64_MAX - position ? position + ahead : UINT64_MAX;
    // The second subtraction is reached only when `at` is within the limit. Each refusal
    // overwrites the flag; a check that passes leaves it alone.
    refused_a_place_no_file_has_ = at > MAX_SEEKABLE_POSITION || size > MAX_SEEKABLE_POSITION - at;
    // A part that starts exactly at the file's end is reported as ending early, not as lying past
    // it.
    if (at > size_)
        throw bresk_error(ERR_BAD_ARCHIVE, path_,
                          what.text() + " lies past the end of the file: needs " +
                              std::to_string(size) + " bytes at " + hex(at) + ", the file has " +
                              std::to_string(size_) + " bytes");
    throw bresk_error(ERR_BAD_ARCHIVE, path_,
                      what.text() + " ends early at " + hex(size_) + " (needs " +
                          std::to_string(size) + " bytes at " + hex(at) + ", the file has " +
                          std::to_string(size_) + ")");
}

std::uint64_t archive_file::current_size() const
{
    const std::int64_t size = file_size(descriptor_);
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

void archive_file::throw_cut(std::uint64_t position, std::uint64_t size, const part_name& what) const
{
    const std::uint64_t now = current_size();
    // The reported end is never before the part's start: for position 100, a file cut to 60 bytes
    // gives 0x64, one cut to 130 gives 0x82.
    throw bresk_error(ERR_BAD_ARCHIVE, path_,
                      what.text() + " ends early at " + hex(now < position ? position : now) +
                          " (needs " + std::to_string(size) + " bytes at " + hex(position) +
                          ", the file has " + std::to_string(now) + "): it shrank after it was read");
}

std::size_t archive_file::read_some(std::uint64_t position, void* into, std::size_t size,
                                    const part_name& what) const
{
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        // One call may deliver less than asked, so the loop requests the rest from where it
        // stopped.
        const long long got = read_at(descriptor_, position + done, bytes + done, size - done);
        if (got < 0)
            throw bresk_error(ERR_BAD_ARCHIVE, path_, what.text() + " cannot be read: " + system_cause());
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void archive_file::read_exactly(std::uint64_t position, void* into, std::size_t size,
                                const part_name& what) const
{
    if (read_some(position, into, size, what) != size)
        throw_cut(position, size, what);
}
