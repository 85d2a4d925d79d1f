// progress.h: the one self-updating line that shows how far extraction has
// come, for runs whose report goes to a file while a person watches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Progress is shown only where a person sees standard error on a terminal and
// the report goes elsewhere; on a terminal the report itself shows progress.
bool should_show_progress(bool stderr_is_terminal, bool stdout_is_terminal);

class progress_line {
public:
    using clock = std::function<double()>;  // seconds, monotonic

    // Draws nothing for the first `refresh` seconds, so short runs stay quiet.
    progress_line(std::FILE* out, std::uint64_t total_entries, clock now,
                  double refresh = 0.25);

    // Counts one written entry; redraws at most once every `refresh` seconds.
    void entry_written(std::uint64_t bytes);
    // Erases the line, if one is drawn, so that other text can follow.
    void clear();

    static std::string format(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                              double seconds);

private:
    std::FILE* out_;
    std::uint64_t total_;
    clock now_;
    double refresh_;
    double start_;
    double last_draw_;
    std::uint64_t done_ = 0;
    std::uint64_t bytes_ = 0;
    std::size_t drawn_length_ = 0;
};
