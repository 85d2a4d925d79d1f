// progress.h: the one self-updating line that shows how far extraction has
// come, for runs whose report goes to a file while a person watches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Progress is shown only where a person sees standard error on a terminal and
// the report goes elsewhere; on a terminal the report itself shows progress.
bool should_show_progress(bool stderr_is_terminal, bool stdout_is_terminal);

// The width in columns of the terminal on `descriptor`; 80 where it is no
// terminal or does not say.
int terminal_columns(int descriptor);

// Where a run stands, for one drawing of the line.
struct progress_figures {
    std::uint64_t entries_done = 0;
    std::uint64_t entries_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;  // every entry's output; 0: not known
    double seconds = 0;             // since the run started
};

class progress_line {
public:
    using clock = std::function<double()>;  // seconds, monotonic
    using width = std::function<int()>;     // the terminal's columns, asked at every drawing

    // Terminals narrower than this get no line at all.
    static constexpr int min_columns = 20;

    // Draws nothing for the first `refresh` seconds, so short runs stay quiet.
    // `total_bytes` is what all entries will have written, 0 when not known.
    progress_line(std::FILE* out, std::uint64_t total_entries, std::uint64_t total_bytes, clock now,
                  width columns, double refresh = 0.25);

    // Counts one written entry; redraws at most once every `refresh` seconds.
    void entry_written(std::uint64_t bytes);
    // The bytes written so far by every entry, those still being written
    // among them, so that the line moves during one long entry; redraws as
    // entry_written does.
    void bytes_written(std::uint64_t total);
    // Erases the line, if one is drawn, so that other text can follow.
    void clear();

    // The line for `figures`, at most `columns` - 1 characters long so that
    // the cursor never reaches the last column and wraps: the parts that do
    // not fit are left out, the rate first, then the time left, the share
    // done and the bytes written, and the entry count is shortened before
    // each. Empty when not even the short count fits, or `columns` is below
    // min_columns.
    static std::string format(const progress_figures& figures, int columns);

private:
    void redraw_if_due();

    std::FILE* out_;
    std::uint64_t total_;
    std::uint64_t total_bytes_;
    clock now_;
    width columns_;
    double refresh_;
    double start_;
    double last_draw_;
    std::uint64_t done_ = 0;
    std::uint64_t bytes_ = 0;       // by the entries written
    std::uint64_t writing_ = 0;     // by all entries, as they are written
    std::size_t drawn_length_ = 0;  // characters written after the last carriage return
};
