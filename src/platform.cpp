// platform.cpp: what the platforms share: the cause of a failure in words,
// and the long form of Windows paths, worked out as text. The file calls
// themselves are in platform_posix.cpp and platform_windows.cpp.
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

std::string system_cause()
{
    return std::strerror(errno);
}

namespace {
constexpr char hidden_mark[] = ".bresk-";
#ifdef _WIN32
constexpr char folder_separators[] = "/\\";
#else
constexpr char folder_separators[] = "/";
#endif
}  // namespace

std::string folder_part(const std::string& path)
{
    const std::size_t slash = path.find_last_of(folder_separators);
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string hidden_name_beside(const std::string& path, const std::string& token, unsigned counter,
                               bool short_form)
{
    const std::size_t slash = path.find_last_of(folder_separators);
    const std::string name = short_form ? "" : "." + (slash == std::string::npos ? path : path.substr(slash + 1));
    return folder_part(path) + name + hidden_mark + token + "-" + std::to_string(counter);
}

namespace {

constexpr std::size_t token_size = 16;

bool is_token(const std::string& text, std::size_t at)
{
    if (text.size() < at + token_size)
        return false;
    for (std::size_t i = at; i < at + token_size; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

}  // namespace

bool take_hidden_name_apart(const std::string& file_name, std::string& name, std::string& token)
{
    // ".NAME.bresk-TOKEN-N": from the end, digits, '-', the token, the mark.
    std::size_t counter_start = file_name.size();
    while (counter_start > 0 && file_name[counter_start - 1] >= '0' && file_name[counter_start - 1] <= '9')
        --counter_start;
    const std::size_t mark_size = sizeof hidden_mark - 1;
    if (counter_start == file_name.size() || counter_start < token_size + mark_size + 3 ||
        file_name[counter_start - 1] != '-' || file_name[0] != '.')
        return false;
    const std::size_t token_start = counter_start - 1 - token_size;
    if (!is_token(file_name, token_start) ||
        file_name.compare(token_start - mark_size, mark_size, hidden_mark) != 0)
        return false;
    name = file_name.substr(1, token_start - mark_size - 1);
    token = file_name.substr(token_start, token_size);
    return !name.empty();
}

bool take_lock_name_apart(const std::string& file_name, std::string& token)
{
    // ".bresk-TOKEN.lock"
    const std::size_t mark_size = sizeof hidden_mark - 1;
    if (file_name.size() != mark_size + token_size + 5 || file_name.compare(0, mark_size, hidden_mark) != 0 ||
        !is_token(file_name, mark_size) || file_name.compare(mark_size + token_size, 5, ".lock") != 0)
        return false;
    token = file_name.substr(mark_size, token_size);
    return true;
}

std::string lock_file_name(const std::string& folder, const std::string& token)
{
    return folder + hidden_mark + token + ".lock";
}

const std::string& this_run_token()
{
    static const std::string token = [] {
        // Drawn from the system's randomness; the time and an address of
        // this process's own are mixed in where that gives nothing, or the
        // same every time (as some systems' random_device once did).
        std::uint64_t value = 0;
        try {
            std::random_device device;
            value = (std::uint64_t{device()} << 32) ^ device();
        } catch (...) {
        }
        const auto now = static_cast<std::uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count());
        value ^= (now * 0x9E3779B97F4A7C15ull) ^ (reinterpret_cast<std::uintptr_t>(&value) << 17);
        char text[token_size + 1];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
        return std::string(text);
    }();
    return token;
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
