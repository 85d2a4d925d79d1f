// platform_posix.cpp: the POSIX forms of the file calls, each restarted when
// a signal other than a stop interrupts it, and the replacing of a name by a
// file made beside it. The waits a stop wakes: stop_waits_posix.cpp.
#ifndef _WIN32
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>  // PIPE_BUF
#include <poll.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>  // flock
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>  // fstatfs
#endif
#include <unistd.h>

namespace {
// Larger writes on some systems fail with a cause that does not say why (a
// full disk reads as "Invalid argument"), so none is larger than this.
constexpr std::size_t max_write_chunk = std::size_t{64} << 20;
}  // namespace

namespace {

// Repeats a call that a signal interrupted before it did anything, unless
// the signal was a stop: then the call fails with EINTR, so that no wait
// outlives a stop.
template <typename call>
auto restarting(call&& attempt) -> decltype(attempt())
{
    for (;;) {
        const auto result = attempt();
        if (result >= 0 || errno != EINTR || stop_waits_woken())
            return result;
    }
}

// A nameless file is given a name, and a held file opened, through
// /proc/self/fd; without /proc neither could be, so neither is made.
bool nameless_files_can_be_named()
{
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

int open_restarting(const std::string& path, int flags)
{
    return restarting([&] { return open(path.c_str(), flags, 0666); });
}

int fstat_restarting(int descriptor, struct stat& status)
{
    return restarting([&] { return fstat(descriptor, &status); });
}

}  // namespace

int open_for_reading(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer; with it, the
    // FIFO opens at once and is refused as not seekable. Reads of the files
    // that are kept do not wait, so the flag is cleared again.
    const int descriptor = open_restarting(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor >= 0) {
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags >= 0)
            fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
    return descriptor;
}

int hold_file(const std::string& path)
{
#if defined(__linux__) && defined(O_PATH)
    if (nameless_files_can_be_named())
        return open_restarting(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
    (void)path;
#endif
    errno = ENOSYS;
    return -1;
}

int open_existing_for_writing(const std::string& path, int held)
{
    // A held file is opened again through its descriptor's name in /proc.
    const std::string name = held >= 0 ? "/proc/self/fd/" + std::to_string(held) : path;
    return open_restarting(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
}

int create_new_for_writing(const std::string& path)
{
    return open_restarting(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
}

int close_descriptor(int descriptor)
{
    // Linux frees the descriptor even when close is interrupted.
    if (close(descriptor) == 0 || errno == EINTR)
        return 0;
    return -1;
}

void remove_file(const std::string& path)
{
    unlink(path.c_str());
}

namespace {

file_identity identity_from(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
}

// The folder part of `path`, "." for a bare name.
std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `short_form` for a name too long to be kept in the hidden one. The
// folder is claimed first: no hidden name stands there before its lock.
std::string unique_name_beside(const std::string& path, bool short_form)
{
    static std::atomic<unsigned> counter{0};
    claim_hidden_names(folder_part(path));
    return hidden_name_beside(path, this_run_token(), counter++, short_form);
}

}  // namespace

bool look_at_name(const std::string& path, name_status& status)
{
    struct stat at {};
    if (lstat(path.c_str(), &at) != 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG)
            return false;
        status = {};
        return true;
    }
    if (S_ISDIR(at.st_mode)) {
        status = {name_kind::directory, false, identity_from(at)};
        return true;
    }
    if (S_ISFIFO(at.st_mode) || S_ISCHR(at.st_mode) || S_ISBLK(at.st_mode) || S_ISSOCK(at.st_mode)) {
        status = {name_kind::written_in_place, S_ISFIFO(at.st_mode), identity_from(at)};
        return true;
    }
    status = {name_kind::replaceable, false, identity_from(at)};
    if (S_ISLNK(at.st_mode)) {
        struct stat reached {};
        if (stat(path.c_str(), &reached) == 0)
            status.reaches = identity_from(reached);
        else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            status.reaches = {};  // a link to nothing, which cannot be the archive
        else
            return false;
    }
    return true;
}

file_identity identity_at(const std::string& path)
{
    struct stat at {};
    if (lstat(path.c_str(), &at) != 0)
        return {};
    return identity_from(at);
}

namespace {
std::atomic<bool> nameless_allowed{true};
}  // namespace

void allow_nameless_files(bool allowed)
{
    nameless_allowed = allowed;
}

int create_beside(const std::string& path, std::string& temporary_name)
{
    temporary_name.clear();
#ifdef O_TMPFILE
    if (nameless_allowed.load(std::memory_order_relaxed) && nameless_files_can_be_named()) {
        const int descriptor = open_restarting(folder_of(path), O_TMPFILE | O_WRONLY | O_CLOEXEC);
        if (descriptor >= 0)
            return descriptor;
        // Not every file system has nameless files: a named one does the same job.
    }
#endif
    bool short_form = false;
    for (int tries = 0; tries < 100; ++tries) {
        temporary_name = unique_name_beside(path, short_form);
        const int descriptor = create_new_for_writing(temporary_name);
        if (descriptor >= 0)
            return descriptor;
        if (errno == ENAMETOOLONG && !short_form)
            short_form = true;
        else if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool give_new_name(int descriptor, const std::string& temporary_name, const std::string& path)
{
    if (temporary_name.empty()) {
        const std::string handle = "/proc/self/fd/" + std::to_string(descriptor);
        return linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, temporary_name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // The file system cannot refuse to replace in a rename: a link can.
#endif
    if (link(temporary_name.c_str(), path.c_str()) == 0) {
        unlink(temporary_name.c_str());
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP)
        return false;
    // A file system without links (FAT): a plain rename, which replaces,
    // once the name is seen free; only a file made there in between is lost
    // to the race.
    struct stat at {};
    if (lstat(path.c_str(), &at) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(temporary_name.c_str(), path.c_str()) == 0;
}

bool name_beside(int descriptor, const std::string& path, std::string& temporary_name)
{
    const std::string handle = "/proc/self/fd/" + std::to_string(descriptor);
    bool short_form = false;
    for (int tries = 0; tries < 100; ++tries) {
        temporary_name = unique_name_beside(path, short_form);
        if (linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temporary_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno == ENAMETOOLONG && !short_form)
            short_form = true;
        else if (errno != EEXIST)
            break;
    }
    temporary_name.clear();
    return false;
}

bool swap_names(const std::string& from, const std::string& to)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    // Unlike rename, the swap does not refuse a folder that came to stand
    // at `to` meanwhile: such a swap is undone.
    struct stat swapped {};
    if (lstat(from.c_str(), &swapped) == 0 && S_ISDIR(swapped.st_mode)) {
        renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
        errno = EISDIR;
        return false;
    }
    return true;
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return false;
#endif
}

bool replace_name(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// This process's lock files, by folder part: a descriptor, or -1 where the
// claim failed (it is not tried again).
std::mutex claims_mutex;
std::vector<std::pair<std::string, int>> claims;

}  // namespace

bool claim_hidden_names(const std::string& folder)
{
    const std::lock_guard<std::mutex> lock(claims_mutex);
    for (const auto& claim : claims)
        if (claim.first == folder)
            return claim.second >= 0;
    const std::string path = lock_file_name(folder, this_run_token());
    int descriptor = -1;
    // Another run may take the file for a leftover in the moment between
    // its making and its lock, and remove it: the lock is had again then.
    for (int tries = 0; tries < 3 && descriptor < 0; ++tries) {
        descriptor = open_restarting(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0)
            break;
        if (restarting([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) != 0) {
            // A file system without locks: nothing can prove this run's end.
            close(descriptor);
            unlink(path.c_str());
            descriptor = -1;
            break;
        }
        struct stat held {};
        if (fstat(descriptor, &held) != 0 || !identity_at(path).same_as(identity_from(held))) {
            close(descriptor);
            descriptor = -1;
        }
    }
    claims.emplace_back(folder, descriptor);
    return descriptor >= 0;
}

void release_hidden_name_claims()
{
    const std::lock_guard<std::mutex> lock(claims_mutex);
    for (const auto& claim : claims)
        if (claim.second >= 0) {
            unlink(lock_file_name(claim.first, this_run_token()).c_str());
            close(claim.second);
        }
    claims.clear();
}

run_standing standing_of_run(const std::string& folder, const std::string& token)
{
    if (token == this_run_token())
        return run_standing::running;
    const std::string path = lock_file_name(folder, token);
    // Some file systems lock only what is open for writing.
    int descriptor = open_restarting(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0 && errno == EACCES)
        descriptor = open_restarting(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return run_standing::unknown;
    struct stat status {};
    run_standing standing = run_standing::unknown;
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        // Nobody holds it: its run has ended, however it ended, and no run
        // takes up a token again.
        if (restarting([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) == 0)
            standing = run_standing::ended;
        else if (errno == EWOULDBLOCK)
            standing = run_standing::running;
    }
    close(descriptor);
    return standing;
}

bool names_in_folder(const std::string& folder, std::vector<std::string>& names,
                     std::vector<std::string>& written_in_place)
{
    DIR* const listing = opendir(folder.c_str());
    if (listing == nullptr)
        return false;
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        unsigned char type = item->d_type;
        if (type == DT_UNKNOWN) {
            // Not every file system says; a look at the name does.
            struct stat at {};
            if (fstatat(dirfd(listing), item->d_name, &at, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISFIFO(at.st_mode) ? DT_FIFO : S_ISCHR(at.st_mode) ? DT_CHR
                       : S_ISBLK(at.st_mode) ? DT_BLK : S_ISSOCK(at.st_mode) ? DT_SOCK : DT_REG;
        }
        if (type == DT_FIFO || type == DT_CHR || type == DT_BLK || type == DT_SOCK)
            written_in_place.push_back(name);
        else
            names.push_back(name);
    }
    closedir(listing);
    return true;
}

bool is_directory(int descriptor)
{
    struct stat status;
    return fstat_restarting(descriptor, status) == 0 && S_ISDIR(status.st_mode);
}

bool is_directory(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::int64_t file_size(int descriptor)
{
    struct stat status;
    if (fstat_restarting(descriptor, status) != 0)
        return -1;
    if (S_ISREG(status.st_mode))
        return status.st_size;
    // A block device or the like: its size is where its end can be sought.
    const off_t end = lseek(descriptor, 0, SEEK_END);
    return end < 0 ? -1 : end;
}

bool resize_file(int descriptor, std::uint64_t size)
{
    return restarting([&] { return ftruncate(descriptor, static_cast<off_t>(size)); }) == 0;
}

bool reserve_space(int descriptor, std::uint64_t offset, std::uint64_t size)
{
#ifdef __linux__
    return restarting([&] {
               return fallocate(descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(size));
           }) == 0;
#else
    (void)descriptor;
    (void)offset;
    (void)size;
    return false;
#endif
}

file_identity identity_of(int descriptor)
{
    struct stat status;
    if (fstat_restarting(descriptor, status) != 0)
        return {};
    return identity_from(status);
}

long long read_at(int descriptor, std::uint64_t position, void* into, std::size_t size)
{
    return restarting([&] { return pread(descriptor, into, size, static_cast<off_t>(position)); });
}

long long write_some(int descriptor, const void* from, std::size_t size)
{
    return restarting([&] { return write(descriptor, from, size > max_write_chunk ? max_write_chunk : size); });
}

long long write_at(int descriptor, std::uint64_t position, const void* from, std::size_t size)
{
    return restarting([&] {
        return pwrite(descriptor, from, size > max_write_chunk ? max_write_chunk : size, static_cast<off_t>(position));
    });
}

namespace {

std::atomic<kernel_copies> kernel_copies_made{kernel_copies::where_the_files_are};

#ifdef __linux__
// A file system whose copies between its files the kernel hands to the file
// system, which copies them where the bytes are, never through this machine:
// the servers of network folders.
bool copies_its_files_itself(int descriptor)
{
    struct statfs status {};
    if (fstatfs(descriptor, &status) != 0)
        return false;
    switch (static_cast<unsigned long>(status.f_type)) {
    case 0x6969ul:      // NFS
    case 0xFE534D42ul:  // SMB2, SMB3
    case 0xFF534D42ul:  // CIFS
    case 0x00C36400ul:  // Ceph
        return true;
    default:
        return false;
    }
}
#endif

}  // namespace

void make_kernel_copies(kernel_copies when)
{
    kernel_copies_made = when;
}

#if defined(__linux__)
namespace {

// A pipe of this thread's own, of 1 MiB, that the pages of a piece are
// spliced into from one file and out of into the other: one copy of the
// bytes, where a read into a buffer and a write of it make two. 300
// entries of 1.3 MB took 0.10 s on one core this way against 0.13 s, 0.070
// against 0.074 on two, the same on fifteen. Closed when its thread ends.
class splice_pipe {
public:
    static constexpr std::size_t SIZE = std::size_t{1} << 20;

    splice_pipe()
    {
        // Never waited on: a pipe found empty or full fails the call.
        if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ends_[0] = ends_[1] = -1;
            return;
        }
        const int had = fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(SIZE));
        usable_ = had >= static_cast<int>(SIZE);
    }
    ~splice_pipe()
    {
        for (const int end : ends_)
            if (end >= 0)
                close(end);
    }
    splice_pipe(const splice_pipe&) = delete;
    splice_pipe& operator=(const splice_pipe&) = delete;

    // Up to `size` bytes (at most the pipe's) of `from` at `position` to
    // `to` at its file position: the count, 0 at the end of `from`, or -1
    // with errno set where nothing was copied.
    long long copy(int from, std::uint64_t position, int to, std::size_t size)
    {
        if (!usable_) {
            errno = ENOSYS;
            return -1;
        }
        auto offset = static_cast<loff_t>(position);
        const long long in =
            restarting([&] { return splice(from, &offset, ends_[1], nullptr, std::min(size, SIZE), SPLICE_F_MOVE); });
        if (in <= 0)
            return in;
        long long out = 0;
        while (out < in) {
            const long long put = restarting(
                [&] { return splice(ends_[0], nullptr, to, nullptr, static_cast<std::size_t>(in - out),
                                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK); });
            if (put <= 0) {
                // What is left goes, so that the next copy finds the pipe
                // empty; the caller writes the rest itself and meets the
                // failure there.
                const int failure = put == 0 ? ENOSPC : errno;
                drain(static_cast<std::size_t>(in - out));
                errno = failure;
                return out != 0 ? out : -1;
            }
            out += put;
        }
        return in;
    }

private:
    void drain(std::size_t left)
    {
        unsigned char away[1 << 16];
        while (left != 0) {
            const long long got = restarting([&] { return read(ends_[0], away, std::min(left, sizeof away)); });
            if (got <= 0) {
                usable_ = false;  // never trusted again
                return;
            }
            left -= static_cast<std::size_t>(got);
        }
    }

    int ends_[2];
    bool usable_ = false;
};

}  // namespace
#endif

kernel_copy_way kernel_copy_way_between(int from, int to)
{
#if defined(__linux__)
    const kernel_copies when = kernel_copies_made.load(std::memory_order_relaxed);
    if (when == kernel_copies::by_the_file_system ||
        (when == kernel_copies::where_the_files_are && copies_its_files_itself(from) && copies_its_files_itself(to)))
        return kernel_copy_way::by_the_file_system;
    return when != kernel_copies::never ? kernel_copy_way::through_a_pipe : kernel_copy_way::not_at_all;
#else
    (void)from;
    (void)to;
    return kernel_copy_way::not_at_all;
#endif
}

long long copy_in_kernel(int from, std::uint64_t position, int to, std::size_t size, kernel_copy_way way)
{
#if defined(__linux__)
    // copy_file_range elsewhere (ext4, XFS and Btrfs at the offsets entries
    // lie at, tmpfs) copies through a pipe in the kernel, 64 KiB at a time,
    // which measured slower on ext4 than a read into a buffer and a write
    // of it: 300 entries of 1.3 MB on one core, 0.20 s against 0.14 s. A
    // write from a mapping of each piece was as fast on one thread but
    // three times slower on fifteen, each unmapping stopping every thread of
    // the process. A splice through a pipe of 1 MiB is faster than both.
    if (way == kernel_copy_way::by_the_file_system) {
        auto offset = static_cast<loff_t>(position);
        return restarting([&] {
            return copy_file_range(from, &offset, to, nullptr, size > max_write_chunk ? max_write_chunk : size, 0);
        });
    }
    if (way == kernel_copy_way::through_a_pipe) {
        thread_local splice_pipe pipe;
        return pipe.copy(from, position, to, size);
    }
    errno = EXDEV;
    return -1;
#else
    (void)from;
    (void)position;
    (void)to;
    (void)size;
    (void)way;
    errno = ENOSYS;
    return -1;
#endif
}

long long copy_in_kernel(int from, std::uint64_t position, int to, std::size_t size)
{
    return copy_in_kernel(from, position, to, size, kernel_copy_way_between(from, to));
}

long long write_waking(int descriptor, const void* from, std::size_t size)
{
    struct stat status {};
    if (fstat_restarting(descriptor, status) == 0 && S_ISREG(status.st_mode))
        return write_some(descriptor, from, size);
    // A pipe that poll finds writable takes PIPE_BUF bytes without
    // blocking (unless another process fills it in between), so no write
    // can start after a stop and then wait for ever. Without the stop pipe
    // the flag is looked at every slice.
    const auto* bytes = static_cast<const char*>(from);
    std::size_t done = 0;
    while (done < size) {
        const wait_end end = stop_waits_woken() ? wait_end::woken : wait_to_write(descriptor, WAIT_SLICE_MS);
        if (end == wait_end::woken) {
            if (done != 0)
                break;
            errno = EINTR;
            return -1;
        }
        if (end != wait_end::ready)
            continue;
        const long long put = write_some(descriptor, bytes + done, std::min<std::size_t>(size - done, PIPE_BUF));
        if (put <= 0) {
            if (done != 0)
                break;  // the failure shows at the next call
            return put;
        }
        done += static_cast<std::size_t>(put);
    }
    return static_cast<long long>(done);
}

#endif
