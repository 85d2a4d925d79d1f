// platform.h: the few system calls whose form differs between POSIX and
// Windows: opening files by UTF-8 name, their identity, the cause of a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Which file a handle refers to, whatever name or link reached it.
struct file_identity {
    std::uint64_t device = 0;  // st_dev, or the volume serial number on Windows
    std::uint64_t file = 0;    // st_ino, or the file index on Windows
    bool known = false;

    bool same_as(const file_identity& other) const
    {
        return known && other.known && device == other.device && file == other.file;
    }
};

// The system's text for the last failure (errno).
std::string system_cause();

// Opens `path` for reading, or returns -1 with errno set.
int open_for_reading(const std::string& path);
// Opens or creates `path` for writing without cutting it, or returns -1 with
// errno set. Existing links in its place are followed.
int open_for_writing(const std::string& path);
// Creates `path` for writing only where nothing stands at that name yet (not
// even a link), or returns -1 with errno set (EEXIST where something does).
int create_new_for_writing(const std::string& path);
// Closes a descriptor; 0, or -1 with errno set. Interrupted counts as
// closed: the descriptor is gone either way, and closing it again could close
// another thread's.
int close_descriptor(int descriptor);
// Removes a file; errors are ignored (used only to take back partial output).
void remove_file(const std::string& path);

bool is_directory(int descriptor);
bool is_directory(const std::string& path);
// The file's size, or -1 with errno set.
std::int64_t file_size(int descriptor);
// Cuts or extends a regular file to `size`; extending adds zeros (a hole
// where the file system keeps them).
bool resize_file(int descriptor, std::uint64_t size);
file_identity identity_of(int descriptor);

// What one look at an open file tells: which file it is, whether it is a
// regular file, and its size.
struct file_status {
    file_identity identity;
    bool regular = false;
    std::uint64_t size = 0;
};
// Returns false with errno set when the system cannot tell.
bool status_of(int descriptor, file_status& status);

// Positional read and write that leave no shared file position behind, so
// that threads may use one descriptor at once. Return the count or -1.
long long read_at(int descriptor, std::uint64_t position, void* into, std::size_t size);
// Writes at most 64 MiB in one call: larger writes on some systems fail with a
// cause that does not say why (a full disk reads as "Invalid argument").
long long write_some(int descriptor, const void* from, std::size_t size);

// The form of a Windows path (UTF-8) that the file calls take past the
// classic limit of 260 characters: absolute, with `\\?\` before it (or
// `\\?\UNC\` before a network name), backslashes only, and no `.` or `..`,
// which that form no longer resolves. A relative name is taken against
// `current_directory`. A name whose absolute form is short enough for every
// call is given back as it was. Pure text work, so it is tested everywhere.
std::string windows_long_path(const std::string& path, const std::string& current_directory);

#ifdef _WIN32
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* wide);
#endif
