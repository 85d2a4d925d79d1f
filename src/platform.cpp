// platform.cpp: POSIX and Windows forms of the file calls the units share.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
constexpr std::size_t max_write_chunk = std::size_t{64} << 20;
}

std::string system_cause()
{
    return std::strerror(errno);
}

namespace {

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

bool has_drive(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// An absolute Windows path taken apart: its root in the long form
// ("\\?\C:" or "\\?\UNC\server\share") and the names below it.
struct split_path {
    std::string root;
    std::vector<std::string> parts;
};

// Adds the names of `text` from `at` on: `.` dropped, `..` taking off the
// name before it but never the root, empty names (doubled separators) skipped.
void add_parts(split_path& path, const std::string& text, std::size_t at)
{
    std::string part;
    const auto end_part = [&] {
        if (part == "..") {
            if (!path.parts.empty())
                path.parts.pop_back();
        } else if (!part.empty() && part != ".") {
            path.parts.push_back(part);
        }
        part.clear();
    };
    for (; at < text.size(); ++at) {
        if (is_separator(text[at]))
            end_part();
        else
            part += text[at];
    }
    end_part();
}

// Splits an absolute path (a drive and a separator, or a network name);
// false for any other.
bool split_absolute(const std::string& text, split_path& path)
{
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        // \\server\share: both names belong to the root.
        std::size_t at = 2;
        std::string names[2];
        for (std::string& name : names) {
            while (at < text.size() && is_separator(text[at]))
                ++at;
            while (at < text.size() && !is_separator(text[at]))
                name += text[at++];
        }
        if (names[0].empty() || names[1].empty())
            return false;
        path.root = "\\\\?\\UNC\\" + names[0] + "\\" + names[1];
        add_parts(path, text, at);
        return true;
    }
    if (has_drive(text) && text.size() >= 3 && is_separator(text[2])) {
        path.root = "\\\\?\\" + text.substr(0, 2);
        add_parts(path, text, 3);
        return true;
    }
    return false;
}

// CreateDirectory's limit, the lowest of the classic ones (MAX_PATH less
// room for an 8.3 name).
constexpr std::size_t classic_path_limit = 248;

}  // namespace

std::string windows_long_path(const std::string& path, const std::string& current_directory)
{
    if (path.rfind("\\\\?\\", 0) == 0)
        return path;
    split_path whole;
    if (!split_absolute(path, whole)) {
        // Relative, or rooted on the current drive: taken against the
        // current directory. One relative to another drive's own current
        // directory ("D:name") has no form without asking the system.
        if (has_drive(path) || !split_absolute(current_directory, whole))
            return path;
        if (!path.empty() && is_separator(path[0]))
            whole.parts.clear();
        add_parts(whole, path, 0);
    }
    std::string result = whole.root;
    for (const std::string& part : whole.parts)
        result += "\\" + part;
    if (whole.parts.empty())
        result += "\\";
    // Short enough for every classic call: the name stays as it was, so that
    // what works without the long form goes on working the same way.
    const std::size_t prefix = whole.root.rfind("\\\\?\\UNC\\", 0) == 0 ? std::string("\\\\?\\UNC").size() - 1 : 4;
    if (result.size() - prefix < classic_path_limit)
        return path;
    return result;
}

#ifdef _WIN32

std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t* wide)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(length - 1));
    return utf8;
}

namespace {

// The system's name for `path`: its long form where it needs one (see
// windows_long_path), as UTF-16.
std::wstring system_name(const std::string& path)
{
    wchar_t current[32768];
    const DWORD length = GetCurrentDirectoryW(sizeof current / sizeof current[0], current);
    const std::string directory = length != 0 && length < sizeof current / sizeof current[0] ? narrow(current) : "";
    return widen(windows_long_path(path, directory));
}

// errno for the last failed Windows call, for system_cause().
void set_errno_from_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
    }
}

file_identity identity_of_handle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information))
        return {};
    return {information.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow,
            true};
}

// The identity of what `path` reaches (following links when `follow`), or
// unknown with errno set.
file_identity identity_of_name(const std::string& path, bool follow)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = CreateFileW(system_name(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return {};
    }
    const file_identity identity = identity_of_handle(handle);
    CloseHandle(handle);
    return identity;
}

}  // namespace

int open_for_reading(const std::string& path)
{
    return _wopen(system_name(path).c_str(), _O_RDONLY | _O_BINARY);
}

int open_existing_for_writing(const std::string& path)
{
    return _wopen(system_name(path).c_str(), _O_WRONLY | _O_BINARY);
}

int create_new_for_writing(const std::string& path)
{
    return _wopen(system_name(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int close_descriptor(int descriptor)
{
    return _close(descriptor);
}

void remove_file(const std::string& path)
{
    _wremove(system_name(path).c_str());
}

bool look_at_name(const std::string& path, name_status& status)
{
    const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            set_errno_from_last_error();
            return false;
        }
        status = {};
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status = {name_kind::directory, {}};
        return true;
    }
    status = {name_kind::replaceable, {}};
    status.reaches = identity_of_name(path, true);
    if (!status.reaches.known) {
        const DWORD error = GetLastError();
        // A link to nothing cannot be the archive; anything else unknown is refused.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return false;
    }
    return true;
}

file_identity identity_at(const std::string& path)
{
    return identity_of_name(path, false);
}

int create_beside(const std::string& path, std::string& temporary_name)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int tries = 0; tries < 100; ++tries) {
        temporary_name = folder + "." + name + ".bresk-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(counter++);
        const int descriptor = create_new_for_writing(temporary_name);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

bool name_beside(int, const std::string&, std::string& temporary_name)
{
    // create_beside makes no nameless files here.
    temporary_name.clear();
    errno = ENOSYS;
    return false;
}

bool replace_name(const std::string& from, const std::string& to)
{
    if (MoveFileExW(system_name(from).c_str(), system_name(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    set_errno_from_last_error();
    return false;
}

bool is_directory(int descriptor)
{
    struct _stat64 status;
    return _fstat64(descriptor, &status) == 0 && (status.st_mode & _S_IFDIR) != 0;
}

bool is_directory(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::int64_t file_size(int descriptor)
{
    struct _stat64 status;
    if (_fstat64(descriptor, &status) != 0)
        return -1;
    return status.st_size;
}

bool resize_file(int descriptor, std::uint64_t size)
{
    return _chsize_s(descriptor, static_cast<__int64>(size)) == 0;
}

file_identity identity_of(int descriptor)
{
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)));
}

bool status_of(int descriptor, file_status& status)
{
    struct _stat64 info;
    if (_fstat64(descriptor, &info) != 0)
        return false;
    status.identity = identity_of(descriptor);
    status.regular = (info.st_mode & _S_IFREG) != 0;
    status.size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

long long read_at(int descriptor, std::uint64_t position, void* into, std::size_t size)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD asked = size > max_write_chunk ? static_cast<DWORD>(max_write_chunk) : static_cast<DWORD>(size);
    if (!ReadFile(handle, into, asked, &got, &where)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = EIO;
        return -1;
    }
    return got;
}

long long write_some(int descriptor, const void* from, std::size_t size)
{
    const auto chunk = static_cast<unsigned>(size > max_write_chunk ? max_write_chunk : size);
    return _write(descriptor, from, chunk);
}

#else

namespace {

// Repeats a call that a signal interrupted before it did anything.
template <typename call>
auto restarting(call&& attempt) -> decltype(attempt())
{
    for (;;) {
        const auto result = attempt();
        if (result >= 0 || errno != EINTR)
            return result;
    }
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
    return open_restarting(path, O_RDONLY | O_CLOEXEC);
}

int open_existing_for_writing(const std::string& path)
{
    return open_restarting(path, O_WRONLY | O_CLOEXEC);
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

// A name beside `path` that no file is likely to have: hidden, and marked
// as this program's, with the process and a counter in it.
std::string unique_name_beside(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".bresk-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

#ifdef O_TMPFILE
// A nameless file is given a name through /proc/self/fd; without /proc it
// could not be, so none is made.
bool nameless_files_can_be_named()
{
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}
#endif

}  // namespace

bool look_at_name(const std::string& path, name_status& status)
{
    struct stat at {};
    if (lstat(path.c_str(), &at) != 0) {
        if (errno != ENOENT)
            return false;
        status = {};
        return true;
    }
    if (S_ISDIR(at.st_mode)) {
        status = {name_kind::directory, identity_from(at)};
        return true;
    }
    if (S_ISFIFO(at.st_mode) || S_ISCHR(at.st_mode) || S_ISBLK(at.st_mode) || S_ISSOCK(at.st_mode)) {
        status = {name_kind::written_in_place, identity_from(at)};
        return true;
    }
    status = {name_kind::replaceable, identity_from(at)};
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

int create_beside(const std::string& path, std::string& temporary_name)
{
    temporary_name.clear();
#ifdef O_TMPFILE
    if (nameless_files_can_be_named()) {
        const int descriptor = open_restarting(folder_of(path), O_TMPFILE | O_WRONLY | O_CLOEXEC);
        if (descriptor >= 0)
            return descriptor;
        // Not every file system has nameless files: a named one does the same job.
    }
#endif
    for (int tries = 0; tries < 100; ++tries) {
        temporary_name = unique_name_beside(path);
        const int descriptor = create_new_for_writing(temporary_name);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

bool name_beside(int descriptor, const std::string& path, std::string& temporary_name)
{
    const std::string handle = "/proc/self/fd/" + std::to_string(descriptor);
    for (int tries = 0; tries < 100; ++tries) {
        temporary_name = unique_name_beside(path);
        if (linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temporary_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    temporary_name.clear();
    return false;
}

bool replace_name(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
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

file_identity identity_of(int descriptor)
{
    struct stat status;
    if (fstat_restarting(descriptor, status) != 0)
        return {};
    return identity_from(status);
}

bool status_of(int descriptor, file_status& status)
{
    struct stat info;
    if (fstat_restarting(descriptor, info) != 0)
        return false;
    status.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
    status.regular = S_ISREG(info.st_mode);
    status.size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

long long read_at(int descriptor, std::uint64_t position, void* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = pread(descriptor, into, size, static_cast<off_t>(position));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

long long write_some(int descriptor, const void* from, std::size_t size)
{
    for (;;) {
        const ssize_t put = write(descriptor, from, size > max_write_chunk ? max_write_chunk : size);
        if (put >= 0 || errno != EINTR)
            return put;
    }
}

#endif
