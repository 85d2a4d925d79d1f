// progress.cpp: the progress line on standard error.
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

bool should_show_progress(bool stderr_is_terminal, bool stdout_is_terminal)
{
    return stderr_is_terminal && !stdout_is_terminal;
}

int terminal_columns(int descriptor)
{
    constexpr int unknown = 80;
#ifdef _WIN32
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info))
        return unknown;
    // The window, not the buffer: a wider buffer scrolls sideways, out of sight.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0)
        return unknown;
    const int columns = size.ws_col;  // 0 from a terminal that was never given a size
#endif
    return columns > 0 ? columns : unknown;
}

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;

// "207.9 MiB", and "1.1 GiB" once that would read 1024.0 MiB or more.
std::string amount(double bytes)
{
    const double mib = bytes / mebibyte;
    char text[48];
    if (mib < 1023.95)
        std::snprintf(text, sizeof text, "%.1f MiB", mib);
    else
        std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024.0);
    return text;
}

std::string count(std::uint64_t value)
{
    return std::to_string(static_cast<unsigned long long>(value));
}

// Whole percent, rounded down, so that 100% means all of it.
std::string share(std::uint64_t done, std::uint64_t total)
{
    const double percent =
        done >= total ? 100.0 : std::min(99.0, std::floor(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    return std::to_string(static_cast<int>(percent)) + "%";
}

// "about 12 s left", "about 3 min left", "about 2 h left".
std::string time_left(double seconds)
{
    char text[48];
    if (seconds < 59.5)
        std::snprintf(text, sizeof text, "about %.0f s left", std::max(1.0, std::round(seconds)));
    else if (seconds < 59.5 * 60)
        std::snprintf(text, sizeof text, "about %.0f min left", std::round(seconds / 60));
    else
        std::snprintf(text, sizeof text, "about %.0f h left", std::round(seconds / 3600));
    return text;
}

}  // namespace

std::string progress_line::format(const progress_figures& figures, int columns)
{
    if (columns < min_columns)
        return {};
    const auto room = static_cast<std::size_t>(columns - 1);

    // In the order they stand on the line, which is the reverse of the order
    // in which they give way.
    std::vector<std::string> parts;
    const double bytes = static_cast<double>(figures.bytes_done);
    parts.push_back(amount(bytes) + " written");
    if (figures.bytes_total > 0) {
        parts.push_back(share(figures.bytes_done, figures.bytes_total));
        // Worth saying once the rate has had a second and a percent to settle.
        const double total = static_cast<double>(figures.bytes_total);
        if (figures.seconds >= 1.0 && bytes * 100.0 >= total && figures.bytes_done < figures.bytes_total)
            parts.push_back(time_left(figures.seconds * (total - bytes) / bytes));
    }
    parts.push_back(amount(figures.seconds > 0 ? bytes / figures.seconds : 0.0) + "/s");

    const std::string counts[] = {
        count(figures.entries_done) + " of " + count(figures.entries_total) + " entries",
        count(figures.entries_done) + "/" + count(figures.entries_total),
    };
    for (std::size_t kept = parts.size() + 1; kept-- > 0;) {
        for (const std::string& entries : counts) {
            std::string line = "bresk: " + entries;
            for (std::size_t i = 0; i < kept; ++i)
                line += ", " + parts[i];
            if (line.size() <= room)
                return line;
        }
    }
    return {};
}

progress_line::progress_line(std::FILE* out, std::uint64_t total_entries, std::uint64_t total_bytes,
                             clock now, width columns, double refresh)
    : out_(out),
      total_(total_entries),
      total_bytes_(total_bytes),
      now_(std::move(now)),
      columns_(std::move(columns)),
      refresh_(refresh)
{
    start_ = now_();
    last_draw_ = start_;
}

void progress_line::entry_written(std::uint64_t bytes)
{
    ++done_;
    bytes_ += bytes;
    redraw_if_due();
}

void progress_line::bytes_written(std::uint64_t total)
{
    writing_ = total;
    redraw_if_due();
}

void progress_line::redraw_if_due()
{
    const double now = now_();
    if (now - last_draw_ < refresh_)
        return;
    last_draw_ = now;
    // Asked every time, so that a resized terminal is followed.
    const int columns = columns_();
    // Entries being written count for what they have written so far; an
    // entry taken back after a stop or a failure may have counted too.
    const std::string text = format({done_, total_, std::max(bytes_, writing_), total_bytes_, now - start_}, columns);
    if (text.empty()) {
        clear();
        return;
    }
    // Blanks cover what is left of a longer previous line, as far as it can
    // still stand on the row.
    const std::size_t covered = std::min(drawn_length_, static_cast<std::size_t>(columns - 1));
    const std::size_t pad = covered > text.size() ? covered - text.size() : 0;
    std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    std::fflush(out_);
    drawn_length_ = text.size() + pad;
}

void progress_line::clear()
{
    if (drawn_length_ == 0)
        return;
    // What was drawn fitted the row; a terminal made narrower since holds no
    // more of it than its new width, and blanks past that would wrap.
    const int columns = columns_();
    const std::size_t blanks =
        columns > 1 ? std::min(drawn_length_, static_cast<std::size_t>(columns - 1)) : drawn_length_;
    std::fprintf(out_, "\r%*s\r", static_cast<int>(blanks), "");
    std::fflush(out_);
    drawn_length_ = 0;
}
