// platform.cpp: POSIX and Windows forms of the file calls the units share.
#include "platform.h"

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

int open_for_reading(const std::string& path)
{
    return _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY);
}

int open_for_writing(const std::string& path)
{
    return _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int create_new_for_writing(const std::string& path)
{
    return _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int close_descriptor(int descriptor)
{
    return _close(descriptor);
}

void remove_file(const std::string& path)
{
    _wremove(widen(path).c_str());
}

bool is_directory(int descriptor)
{
    struct _stat64 status;
    return _fstat64(descriptor, &status) == 0 && (status.st_mode & _S_IFDIR) != 0;
}

bool is_directory(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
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
    BY_HANDLE_FILE_INFORMATION information;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information))
        return {};
    return {information.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow,
            true};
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

int open_for_writing(const std::string& path)
{
    return open_restarting(path, O_WRONLY | O_CREAT | O_CLOEXEC);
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
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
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
