// progress.cpp: the progress line on standard error.
#include "progress.h"

#include <utility>

bool should_show_progress(bool stderr_is_terminal, bool stdout_is_terminal)
{
    return stderr_is_terminal && !stdout_is_terminal;
}

progress_line::progress_line(std::FILE* out, std::uint64_t total_entries, clock now,
                             double refresh)
    : out_(out), total_(total_entries), now_(std::move(now)), refresh_(refresh)
{
    start_ = now_();
    last_draw_ = start_;
}

std::string progress_line::format(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                                  double seconds)
{
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    char text[128];
    std::snprintf(text, sizeof text, "bresk: %llu of %llu entries, %.1f MiB written, %.1f MiB/s",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  mib, seconds > 0 ? mib / seconds : 0.0);
    return text;
}

void progress_line::entry_written(std::uint64_t bytes)
{
    ++done_;
    bytes_ += bytes;
    const double now = now_();
    if (now - last_draw_ < refresh_)
        return;
    last_draw_ = now;
    const std::string text = format(done_, total_, bytes_, now - start_);
    // Blanks cover what is left of a longer previous line.
    const std::size_t pad = drawn_length_ > text.size() ? drawn_length_ - text.size() : 0;
    std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    std::fflush(out_);
    drawn_length_ = text.size() + pad;
}

void progress_line::clear()
{
    if (drawn_length_ == 0)
        return;
    std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_length_), "");
    std::fflush(out_);
    drawn_length_ = 0;
}
