// replacement_file.cpp: opening a file to put back, and reading it.
#include "replacement_file.h"

#include "bresk_error.h"

#include <cerrno>
#include <utility>

// Opens the file that may replace an entry, checks it before its content is read, and serves reads
// by position. The constructor leaves the object closed for a missing file, leaves it open with
// size_ set, or throws. Moves hand the descriptor over, so that a single object closes it.
replacement_file::replacement_file(const std::string& path, const file_identity& refused,
                                   const std::string& refused_name)
    : path_(path)
{
    const int descriptor = open_for_reading(path);
    if (descriptor < 0) {
        // Nothing to put back: the entry stays as it is.
        if (errno == ENOENT)
            return;
        // The cause is taken first, since is_directory() may change errno.
        const std::string cause = system_cause();
        if (is_directory(path))
            throw bresk_error(ERR_OPEN_FAILED, path, "cannot read the file to put back: it is a directory");
        throw bresk_error(ERR_OPEN_FAILED, path, "cannot read the file to put back: " + cause);
    }
    descriptor_ = descriptor;
    // On POSIX systems a directory can be opened for reading, so success above does not rule one
    // out.
    if (is_directory(descriptor_)) {
        // A constructor that throws gets no destructor call, so each refusal from here on closes
        // the descriptor itself.
        close();
        throw bresk_error(ERR_OPEN_FAILED, path, "cannot read the file to put back: it is a directory");
    }
    // Identities are compared because two different paths can lead to the same file.
    if (identity_of(descriptor_).same_as(refused)) {
        close();
        throw bresk_error(ERR_OPEN_FAILED, refused_name,
                          "is " + path + ", a file to put back; not overwritten");
    }
    const std::int64_t size = file_size(descriptor_);
    if (size < 0) {
        close();
        throw bresk_error(ERR_OPEN_FAILED, path, "cannot read the file to put back: it is not a seekable file");
    }
    size_ = static_cast<std::uint64_t>(size);
    // 2147483647 bytes pass and 2147483648 do not; repack.cpp relies on this when it casts the
    // size to a signed 32-bit field.
    if (size_ > MAX_ENTRY_CONTENT) {
        close();
        throw bresk_error(ERR_OPEN_FAILED, path,
                          "holds " + std::to_string(size) +
                              " bytes, more than an entry can: its sizes are signed 32-bit, at most " +
                              std::to_string(MAX_ENTRY_CONTENT));
    }
}

replacement_file::~replacement_file()
{
    close();
}

replacement_file::replacement_file(replacement_file&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_)
{
}

replacement_file& replacement_file::operator=(replacement_file&& other) noexcept
{
    if (this != &other) {
        // Without this the descriptor held so far would leak. Assigning an empty object therefore
        // closes the file, which is how repack() releases it once the entry is written.
        close();
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        size_ = other.size_;
    }
    return *this;
}

void replacement_file::close()
{
    if (descriptor_ >= 0)
        close_descriptor(descriptor_);
    descriptor_ = -1;
}

void replacement_file::read_exactly(std::uint64_t position, unsigned char* into, std::size_t size) const
{
    std::size_t done = 0;
    while (done < size) {
        // A read may bring less than asked: after 4 of 10 bytes, the next asks for 6 at position +
        // 4.
        const long long got = read_at(descriptor_, position + done, into + done, size - done);
        if (got < 0)
            throw bresk_error(ERR_OPEN_FAILED, path_, "cannot read the file to put back: " + system_cause());
        if (got == 0)
            throw bresk_error(ERR_OPEN_FAILED, path_,
                              "the file to put back shrank while it was read: it had " + std::to_string(size_) +
                                  " bytes");
        done += static_cast<std::size_t>(got);
    }
}
