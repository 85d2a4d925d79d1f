// replacement_file.h: the file beside an entry's name that may be put back in
// its place: found or missing, its size checked against what an entry can
// hold, read only at positions inside that size.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <string>

// An entry's sizes are signed 32-bit: its content is at most 2^31 - 1 bytes.
constexpr std::uint64_t MAX_ENTRY_CONTENT = 0x7FFFFFFFu;

class replacement_file {
public:
    replacement_file() = default;
    // Opens `path` for reading. A missing file leaves it closed (found()
    // false); `refused` is a file that this run writes (the new archive):
    // reading it is refused. Throws bresk_error (ERR_OPEN_FAILED) where the
    // file cannot be read, is no regular file, holds more than an entry
    // can, or is `refused`.
    replacement_file(const std::string& path, const file_identity& refused, const std::string& refused_name);
    ~replacement_file();
    replacement_file(replacement_file&& other) noexcept;
    replacement_file& operator=(replacement_file&& other) noexcept;
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;

    bool found() const { return descriptor_ >= 0; }
    const std::string& path() const { return path_; }
    // At most MAX_ENTRY_CONTENT.
    std::uint64_t size() const { return size_; }

    // Reads exactly `size` bytes at `position`, or throws bresk_error
    // (ERR_OPEN_FAILED): the system cannot read, or the file shrank.
    void read_exactly(std::uint64_t position, unsigned char* into, std::size_t size) const;

private:
    void close();

    std::string path_;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
};
