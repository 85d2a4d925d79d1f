// archive_file.h: the archive file, read only at positions checked against
// its size, by the walk in sequence and by the extraction workers at once.
#pragma once

#include "archive_messages.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The archive's one open file. Its size is taken once, at open; every read
// is checked against it before it is made, so no field or buffer is ever used
// with bytes the file does not hold. Reads leave no file position behind, so
// the extraction threads read it at once.
class archive_file {
public:
    // Opens `path` (UTF-8) for reading. Throws bresk_error (ERR_OPEN_FAILED).
    explicit archive_file(const std::string& path);
    // Takes over a descriptor open for reading; `name` stands for it in messages.
    archive_file(int descriptor, const std::string& name);
    ~archive_file();
    archive_file(const archive_file&) = delete;
    archive_file& operator=(const archive_file&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    const file_identity& identity() const { return identity_; }
    // For a copy between files in the kernel (copy_in_kernel); reads
    // otherwise go through read_some.
    int descriptor() const { return descriptor_; }

    // Throws unless the file holds `size` bytes at `position + ahead`,
    // naming `what`, where it starts and where the file ends.
    void require(std::uint64_t position, std::uint64_t size, const part_name& what,
                 std::uint64_t ahead = 0) const;
    // Whether a part that require() refused lay past what any file can hold
    // (2^63 bytes): no archive points there.
    bool refused_a_place_no_file_has() const { return refused_a_place_no_file_has_; }

    // Reads up to `size` bytes at `position` (inside the file), fewer only
    // where the file now ends; returns the count. Safe from several threads.
    // Throws bresk_error (ERR_BAD_ARCHIVE) when the system cannot read.
    std::size_t read_some(std::uint64_t position, void* into, std::size_t size,
                          const part_name& what) const;

    // Reads exactly `size` bytes at `position`, or throws as for a file that
    // ends early, with the size the file has now.
    void read_exactly(std::uint64_t position, void* into, std::size_t size,
                      const part_name& what) const;

    // The error for a part that the file no longer holds whole: it shrank
    // after the walk checked it.
    [[noreturn]] void throw_cut(std::uint64_t position, std::uint64_t size,
                                const part_name& what) const;

private:
    void take_over(int descriptor);
    std::uint64_t current_size() const;

    std::string path_;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
    file_identity identity_;
    mutable bool refused_a_place_no_file_has_ = false;
};
