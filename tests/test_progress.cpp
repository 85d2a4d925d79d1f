// When the progress line shows, how often it redraws, and that it leaves
// nothing behind.
#include "progress.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace {

struct captured_stream {
    captured_stream() : file(std::tmpfile()) {}
    ~captured_stream() { std::fclose(file); }
    std::string text() const
    {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
            out.push_back(static_cast<char>(c));
        return out;
    }
    std::FILE* file;
};

}  // namespace

TEST(Progress, ShownOnlyWhenAPersonWatchesAndTheReportGoesElsewhere)
{
    EXPECT_TRUE(should_show_progress(true, false));
    EXPECT_FALSE(should_show_progress(true, true));
    EXPECT_FALSE(should_show_progress(false, false));
    EXPECT_FALSE(should_show_progress(false, true));
}

TEST(Progress, RedrawsAtMostOncePerIntervalAndClearsWhatItDrew)
{
    captured_stream out;
    double now = 100.0;
    progress_line progress(out.file, 4, [&now] { return now; }, 0.25);

    now = 100.1;
    progress.entry_written(1 << 20);  // too soon after the start: nothing drawn
    progress.clear();                 // and nothing to clear
    EXPECT_EQ(out.text(), "");

    now = 100.5;
    progress.entry_written(1 << 20);
    const std::string first = "\rbresk: 2 of 4 entries, 2.0 MiB written, 4.0 MiB/s";
    EXPECT_EQ(out.text(), first);

    now = 100.6;
    progress.entry_written(1 << 20);  // within the interval: no redraw
    EXPECT_EQ(out.text(), first);

    now = 101.0;
    progress.entry_written(1 << 20);
    const std::string second = "\rbresk: 4 of 4 entries, 4.0 MiB written, 4.0 MiB/s";
    EXPECT_EQ(out.text(), first + second);

    progress.clear();
    EXPECT_EQ(out.text(), first + second + "\r" + std::string(second.size() - 1, ' ') + "\r");
}

TEST(Progress, AShorterLineCoversTheLongerOneBeforeIt)
{
    captured_stream out;
    double now = 0;
    progress_line progress(out.file, 2, [&now] { return now; }, 0.25);
    now = 1;
    progress.entry_written(1000u << 20);  // 1000.0 MiB/s
    const std::size_t long_length = out.text().size();
    now = 1000;
    progress.entry_written(0);  // 1.0 MiB/s: a shorter line, padded
    const std::string text = out.text();
    EXPECT_EQ(text.size() - long_length, long_length);
    EXPECT_EQ(text.back(), ' ');
}

#ifndef _WIN32

namespace {

struct slow_run {
    run_result result;
    std::string report;
    byte_vector contents[3];
    byte_vector through_fifo;  // what the program wrote as its second file
    byte_vector third_file;
};

// Unpacks three compressed entries with standard error on a terminal. The
// second output file is a FIFO that is opened for reading only 0.6 s after
// the first file appears, so the run lasts past the 0.25 s before the
// progress line is first drawn.
slow_run unpack_slowly(bool stdout_to_terminal)
{
    slow_run run;
    std::vector<entry_plan> entries;
    for (std::uint32_t i = 0; i < 3; ++i) {
        run.contents[i] = asset_like_bytes(2000, i);
        entries.push_back(zlib_entry(run.contents[i]));
    }
    const byte_vector archive = build_archive(archive_of(entries)).data;
    run.report = walk(archive).report;

    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    const std::string fifo = work.file("out_b0_1.raw");
    if (mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make a FIFO");

    std::atomic<bool> run_over{false};
    std::atomic<bool> drained{false};
    std::thread reader([&] {
        // The first file is made once the progress line is set up; the line
        // is drawn when the second is written, 0.6 s later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ignored;
        while (!run_over && !std::filesystem::exists(work.file("out_b0_0.raw"), ignored) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const int fd = open(fifo.c_str(), O_RDONLY);  // waits for a writer
        if (fd >= 0) {
            unsigned char bytes[4096];
            ssize_t got;
            while ((got = read(fd, bytes, sizeof bytes)) > 0)
                run.through_fifo.insert(run.through_fifo.end(), bytes, bytes + got);
            close(fd);
        }
        drained = true;
    });

    run_options options{work.path()};
    options.stderr_to_terminal = true;
    options.stdout_to_terminal = stdout_to_terminal;
    options.timeout_seconds = 30;
    // A program that ended without opening the FIFO left the reader waiting
    // for a writer: one that writes nothing lets it go.
    const auto release_reader = [&] {
        run_over = true;
        while (!drained) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader.join();
    };
    try {
        run.result = run_bresk({"in.bresk", "out"}, options);
    } catch (...) {
        release_reader();
        throw;
    }
    release_reader();
    std::error_code ignored;
    if (std::filesystem::exists(work.file("out_b0_2.raw"), ignored))
        run.third_file = read_bytes(work.file("out_b0_2.raw"));
    return run;
}

}  // namespace

TEST(Progress, DrawnOnATerminalWhileTheReportGoesToAFileAndClearedAtTheEnd)
{
    const slow_run run = unpack_slowly(false);
    ASSERT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, run.report);
    EXPECT_EQ(run.through_fifo, run.contents[1]);
    EXPECT_EQ(run.third_file, run.contents[2]);

    // One or more drawings of the line, then blanks over the last one between
    // two carriage returns, and nothing after them.
    const std::string& terminal = run.result.terminal;
    ASSERT_EQ(terminal.rfind("\rbresk: ", 0), 0u) << terminal;
    EXPECT_NE(terminal.find(" of 3 entries, "), std::string::npos) << terminal;
    ASSERT_GE(terminal.size(), 3u);
    ASSERT_EQ(terminal.back(), '\r') << terminal;
    const std::size_t blanks_start = terminal.rfind('\r', terminal.size() - 2);
    ASSERT_NE(blanks_start, std::string::npos);
    ASSERT_GT(blanks_start, 0u);
    const std::size_t line_start = terminal.rfind('\r', blanks_start - 1);
    ASSERT_NE(line_start, std::string::npos);
    const std::string blanks = terminal.substr(blanks_start + 1, terminal.size() - blanks_start - 2);
    const std::string line = terminal.substr(line_start + 1, blanks_start - line_start - 1);
    EXPECT_EQ(line.rfind("bresk: ", 0), 0u) << terminal;
    EXPECT_EQ(blanks, std::string(line.size(), ' ')) << terminal;
}

TEST(Progress, NotDrawnWhenTheReportGoesToTheTerminalToo)
{
    const slow_run run = unpack_slowly(true);
    ASSERT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.through_fifo, run.contents[1]);
    // The terminal shows the report and nothing else.
    EXPECT_EQ(run.result.terminal, run.report);
}

#endif
