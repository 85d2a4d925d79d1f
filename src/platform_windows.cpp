// platform_windows.cpp: the Windows forms of the file calls: UTF-16 names in
// their long form where they need it, handles' identities, and errno for
// what the Win32 calls report.
#ifdef _WIN32
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {
// Larger writes on some systems fail with a cause that does not say why (a
// full disk reads as "Invalid argument"), so none is larger than this.
constexpr std::size_t max_write_chunk = std::size_t{64} << 20;
}  // namespace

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

int hold_file(const std::string&)
{
    errno = ENOSYS;
    return -1;
}

int open_existing_for_writing(const std::string& path, int)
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
        status = {name_kind::directory, false, {}};
        return true;
    }
    status = {name_kind::replaceable, false, {}};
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

void allow_nameless_files(bool)
{
    // Nothing to turn off: no file is nameless here.
}

int create_beside(const std::string& path, std::string& temporary_name)
{
    static std::atomic<unsigned> counter{0};
    // A name too long to be kept in the hidden one (255 UTF-16 units at
    // most a name) gets the short form.
    const std::string longest = hidden_name_beside(path, this_run_token(), 4294967295u);
    const std::size_t slash = longest.find_last_of("/\\");
    bool short_form = widen(slash == std::string::npos ? longest : longest.substr(slash + 1)).size() > 255;
    // The folder is claimed first: no hidden name stands there before its lock.
    claim_hidden_names(folder_part(path));
    for (int tries = 0; tries < 100; ++tries) {
        temporary_name = hidden_name_beside(path, this_run_token(), counter++, short_form);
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

namespace {

// Moves `from` to `to`. A file that another handle holds open for a moment
// (a thread here looking at its identity, a virus scanner, an indexer)
// refuses to be replaced or moved meanwhile: the move is tried again for up
// to about a second before its failure stands.
bool move_file(const std::string& from, const std::string& to, DWORD flags)
{
    const std::wstring source = system_name(from);
    const std::wstring target = system_name(to);
    for (int tries = 0;; ++tries) {
        if (MoveFileExW(source.c_str(), target.c_str(), flags))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || tries == 40) {
            set_errno_from_last_error();
            return false;
        }
        Sleep(static_cast<DWORD>(tries < 10 ? 1 : 25));
    }
}

}  // namespace

bool give_new_name(int, const std::string& temporary_name, const std::string& path)
{
    // Without MOVEFILE_REPLACE_EXISTING, a name that something holds is refused.
    return move_file(temporary_name, path, 0);
}

bool name_beside(int, const std::string&, std::string& temporary_name)
{
    // create_beside makes no nameless files here.
    temporary_name.clear();
    errno = ENOSYS;
    return false;
}

bool swap_names(const std::string&, const std::string&)
{
    errno = ENOSYS;
    return false;
}


bool replace_name(const std::string& from, const std::string& to)
{
    return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

namespace {

// This process's lock files, by folder part: a handle, or none where the
// claim failed (it is not tried again).
std::mutex claims_mutex;
std::vector<std::pair<std::string, HANDLE>> claims;

}  // namespace

bool claim_hidden_names(const std::string& folder)
{
    const std::lock_guard<std::mutex> lock(claims_mutex);
    for (const auto& claim : claims)
        if (claim.first == folder)
            return claim.second != INVALID_HANDLE_VALUE;
    // Open without FILE_SHARE_DELETE: while this handle lives, nobody can
    // remove the file; the system closes it when the process ends.
    const HANDLE handle = CreateFileW(system_name(lock_file_name(folder, this_run_token())).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN, nullptr);
    claims.emplace_back(folder, handle);
    return handle != INVALID_HANDLE_VALUE;
}

void release_hidden_name_claims()
{
    const std::lock_guard<std::mutex> lock(claims_mutex);
    for (const auto& claim : claims)
        if (claim.second != INVALID_HANDLE_VALUE) {
            CloseHandle(claim.second);
            DeleteFileW(system_name(lock_file_name(claim.first, this_run_token())).c_str());
        }
    claims.clear();
}

run_standing standing_of_run(const std::string& folder, const std::string& token)
{
    if (token == this_run_token())
        return run_standing::running;
    // Opened for deletion, which the handle of a running owner refuses.
    const HANDLE handle = CreateFileW(system_name(lock_file_name(folder, token)).c_str(), DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return run_standing::ended;
    }
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? run_standing::running
                                                                             : run_standing::unknown;
}

bool names_in_folder(const std::string& folder, std::vector<std::string>& names, std::vector<std::string>&)
{
    // Nothing here is written in place: Windows has no FIFOs at names.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(system_name(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    do {
        const std::string name = narrow(found.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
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

namespace {

// A call at `position` of a file opened for plain (not overlapped) use:
// the OVERLAPPED only carries the offset, and the call is whole on return.
OVERLAPPED at_offset(std::uint64_t position)
{
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    return where;
}

DWORD at_most_one_call(std::size_t size)
{
    return size > max_write_chunk ? static_cast<DWORD>(max_write_chunk) : static_cast<DWORD>(size);
}

}  // namespace

long long read_at(int descriptor, std::uint64_t position, void* into, std::size_t size)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED where = at_offset(position);
    DWORD got = 0;
    if (!ReadFile(handle, into, at_most_one_call(size), &got, &where)) {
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

bool reserve_space(int, std::uint64_t, std::uint64_t)
{
    return false;  // the writes find their room as they go
}

long long write_at(int descriptor, std::uint64_t position, const void* from, std::size_t size)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED where = at_offset(position);
    DWORD put = 0;
    if (!WriteFile(handle, from, at_most_one_call(size), &put, &where)) {
        errno = GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
        return -1;
    }
    return put;
}

void make_kernel_copies(kernel_copies)
{
    // Nothing to choose: no copy is made in the kernel here.
}

kernel_copy_way kernel_copy_way_between(int, int)
{
    return kernel_copy_way::not_at_all;
}

long long copy_in_kernel(int, std::uint64_t, int, std::size_t, kernel_copy_way)
{
    errno = ENOSYS;
    return -1;
}

long long copy_in_kernel(int, std::uint64_t, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

long long write_waking(int descriptor, const void* from, std::size_t size)
{
    return write_some(descriptor, from, size);
}

// Ctrl-C's handler runs on a thread of its own and only sets the flag: the
// waits here end by their look at it. A report written into a pipe that
// nobody reads still blocks in its write, which Ctrl-C does not end here.
bool open_stop_pipe()
{
    return false;
}

void wake_stop_waits() noexcept {}

bool stop_waits_woken()
{
    return false;
}

wait_end wait_to_write(int descriptor, int milliseconds)
{
    if (descriptor >= 0)
        return wait_end::ready;
    Sleep(milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    return wait_end::timed_out;
}

#endif
