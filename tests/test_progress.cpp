// When the progress line shows, how often it redraws, and that it leaves
// nothing behind.
#include "progress.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(Progress, LineFitsTheWidthGivingUpTheLeastUsefulPartsFirst)
{
    struct row {
        progress_figures figures;
        int columns;
        const char* expected;
    };
    // 1163 MiB of 3420 MiB in 375 s: 34%, 3.1 MiB/s, 727 s to go.
    const progress_figures midway{12, 3000, 1163 * MiB, 3420 * MiB, 375};
    const progress_figures unknown_total{1, 24, 208 * MiB, 0, 67};
    const progress_figures early{2, 3, 4000, 6000, 0.6};  // under a second: no time left
    const row rows[] = {
        {midway, 120, "bresk: 12 of 3000 entries, 1.1 GiB written, 34%, about 12 min left, 3.1 MiB/s"},
        {midway, 78, "bresk: 12 of 3000 entries, 1.1 GiB written, 34%, about 12 min left, 3.1 MiB/s"},
        {midway, 77, "bresk: 12/3000, 1.1 GiB written, 34%, about 12 min left, 3.1 MiB/s"},
        {midway, 60, "bresk: 12/3000, 1.1 GiB written, 34%, about 12 min left"},
        {midway, 40, "bresk: 12/3000, 1.1 GiB written, 34%"},
        {midway, 33, "bresk: 12/3000, 1.1 GiB written"},
        {midway, 30, "bresk: 12 of 3000 entries"},
        {midway, 20, "bresk: 12/3000"},
        {midway, 19, ""},
        {unknown_total, 120, "bresk: 1 of 24 entries, 208.0 MiB written, 3.1 MiB/s"},
        {unknown_total, 40, "bresk: 1/24, 208.0 MiB written"},
        {early, 120, "bresk: 2 of 3 entries, 0.0 MiB written, 66%, 0.0 MiB/s"},
        {early, 40, "bresk: 2/3, 0.0 MiB written, 66%"},
        // Under 1% done: no time left yet.
        {{5, 3000, 30 * MiB, 3420 * MiB, 10}, 120, "bresk: 5 of 3000 entries, 30.0 MiB written, 0%, 3.0 MiB/s"},
        {{9, 10, 100 * MiB, 200 * MiB, 12}, 120, "bresk: 9 of 10 entries, 100.0 MiB written, 50%, about 12 s left, 8.3 MiB/s"},
        {{9, 10, 1000 * MiB, 100000 * MiB, 100}, 120,
         "bresk: 9 of 10 entries, 1000.0 MiB written, 1%, about 3 h left, 10.0 MiB/s"},
        // All written: 100%, and nothing left to wait for.
        {{10, 10, 200 * MiB, 200 * MiB, 20}, 120, "bresk: 10 of 10 entries, 200.0 MiB written, 100%, 10.0 MiB/s"},
        {{1234567, 7654321, 0, 0, 0}, 23, "bresk: 1234567/7654321"},
        {{1234567, 7654321, 0, 0, 0}, 22, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.columns) + " columns");
        const std::string line = progress_line::format(r.figures, r.columns);
        EXPECT_EQ(line, r.expected);
        EXPECT_LT(line.size(), static_cast<std::size_t>(r.columns));
    }
}

TEST(Progress, BytesTurnFromMibToGibAt1024Mib)
{
    struct row {
        std::uint64_t bytes;
        const char* expected;
    };
    const row rows[] = {
        {1023 * MiB, "1023.0 MiB"},
        {1023 * MiB + 900 * 1024, "1023.9 MiB"},
        {1024 * MiB - 1, "1.0 GiB"},  // would read 1024.0 MiB
        {1024 * MiB, "1.0 GiB"},
        {1163 * MiB, "1.1 GiB"},
        {std::uint64_t{2500} << 30, "2500.0 GiB"},
    };
    for (const row& r : rows) {
        // In one second: the rate reads the same.
        const std::string expected = std::string("bresk: 1 of 1 entries, ") + r.expected + " written, " + r.expected + "/s";
        EXPECT_EQ(progress_line::format({1, 1, r.bytes, 0, 1.0}, 120), expected);
    }
}

TEST(Progress, RedrawsAtMostOncePerIntervalAndClearsWhatItDrew)
{
    captured_stream out;
    double now = 100.0;
    progress_line progress(out.file, 4, 4 * MiB, [&now] { return now; }, [] { return 120; }, 0.25);

    now = 100.1;
    progress.entry_written(MiB);  // too soon after the start: nothing drawn
    progress.clear();             // and nothing to clear
    EXPECT_EQ(out.text(), "");

    now = 100.5;
    progress.entry_written(MiB);
    const std::string first = "\rbresk: 2 of 4 entries, 2.0 MiB written, 50%, 4.0 MiB/s";
    EXPECT_EQ(out.text(), first);

    now = 100.6;
    progress.entry_written(MiB);  // within the interval: no redraw
    EXPECT_EQ(out.text(), first);

    now = 101.0;
    progress.entry_written(MiB);
    const std::string second = "\rbresk: 4 of 4 entries, 4.0 MiB written, 100%, 4.0 MiB/s";
    EXPECT_EQ(out.text(), first + second);

    progress.clear();
    EXPECT_EQ(out.text(), first + second + "\r" + std::string(second.size() - 1, ' ') + "\r");
}

// The width is asked at every drawing: a line drawn wide is covered by blanks
// only as far as the narrowed row reaches, and a row too narrow for any line
// is left blank.
TEST(Progress, FollowsTheTerminalWidthAsItChanges)
{
    captured_stream out;
    double now = 0;
    int columns = 19;
    progress_line progress(out.file, 3000, 3420 * MiB, [&now] { return now; }, [&columns] { return columns; });
    std::string expected;

    now = 1;
    progress.entry_written(1 * MiB);  // too narrow: nothing at all
    EXPECT_EQ(out.text(), expected);

    columns = 120;
    now = 375;
    progress.entry_written(1162 * MiB);
    const std::string wide = "bresk: 2 of 3000 entries, 1.1 GiB written, 34%, about 12 min left, 3.1 MiB/s";
    expected += "\r" + wide;
    EXPECT_EQ(out.text(), expected);

    columns = 40;
    now = 376;
    progress.entry_written(0);
    const std::string narrow = "bresk: 3/3000, 1.1 GiB written, 34%";
    expected += "\r" + narrow + std::string(39 - narrow.size(), ' ');
    EXPECT_EQ(out.text(), expected);

    columns = 19;
    now = 377;
    progress.entry_written(0);
    expected += "\r" + std::string(18, ' ') + "\r";
    EXPECT_EQ(out.text(), expected);

    progress.clear();  // already blank
    EXPECT_EQ(out.text(), expected);
}

TEST(Progress, AShorterLineCoversTheLongerOneBeforeIt)
{
    captured_stream out;
    double now = 0;
    progress_line progress(out.file, 2, 0, [&now] { return now; }, [] { return 120; }, 0.25);
    now = 1;
    progress.entry_written(1000 * MiB);  // 1000.0 MiB/s
    const std::size_t long_length = out.text().size();
    now = 1000;
    progress.entry_written(0);  // 1.0 MiB/s: a shorter line, padded
    const std::string text = out.text();
    EXPECT_EQ(text.size() - long_length, long_length);
    EXPECT_EQ(text.back(), ' ');
}

#ifndef _WIN32

namespace {


// Whether `text` ends with a progress line that was drawn and then cleared:
// the line after a carriage return, then as many blanks between two more.
::testing::AssertionResult ends_with_a_cleared_line(const std::string& text)
{
    const auto failure = [&](const char* what) {
        return ::testing::AssertionFailure() << what << ": \"" << visible(text) << "\"";
    };
    if (text.size() < 3 || text.back() != '\r')
        return failure("no carriage return at the end");
    const std::size_t blanks_start = text.rfind('\r', text.size() - 2);
    if (blanks_start == std::string::npos || blanks_start == 0)
        return failure("no blanks between two carriage returns at the end");
    const std::size_t line_start = text.rfind('\r', blanks_start - 1);
    if (line_start == std::string::npos)
        return failure("no line drawn before the blanks");
    const std::string line = text.substr(line_start + 1, blanks_start - line_start - 1);
    const std::string blanks = text.substr(blanks_start + 1, text.size() - blanks_start - 2);
    if (line.rfind("bresk: ", 0) != 0)
        return failure("the text before the blanks is not a progress line");
    if (blanks != std::string(line.size(), ' '))
        return failure("the blanks do not cover the line");
    return ::testing::AssertionSuccess();
}

// Whether every stretch of `text` between carriage returns stays off the last
// of `columns` columns, where the cursor would wrap.
::testing::AssertionResult fits_in_a_row(const std::string& text, int columns)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\r', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.size() > static_cast<std::size_t>(columns - 1))
            return ::testing::AssertionFailure() << piece.size() << " characters in " << columns << " columns: \""
                                                 << visible(piece) << "\"";
        if (end == std::string::npos)
            return ::testing::AssertionSuccess();
        start = end + 1;
    }
}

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
slow_run unpack_slowly(bool stdout_to_terminal, int columns = 0)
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
    options.terminal_columns = columns;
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

TEST(Progress, WhatItCanBeAskedAboutTheTerminalWidth)
{
    // No terminal, and a terminal never given a size: the usual 80.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(terminal_columns(fileno(file)), 80);
    std::fclose(file);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    winsize size{};
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    EXPECT_EQ(terminal_columns(terminal), 80);
    size.ws_row = 24;
    size.ws_col = 57;
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    EXPECT_EQ(terminal_columns(terminal), 57);
    close(terminal);
    close(master);
}

TEST(Progress, DrawnOnATerminalWhileTheReportGoesToAFileWithinItsWidthAndClearedAtTheEnd)
{
    struct row {
        int columns;
        std::vector<const char*> shown;  // in every drawing of the line
    };
    const row rows[] = {
        // Short of room: the count shortened, the rate left out.
        {40, {"/3, ", " MiB written, ", "%"}},
        {120, {" of 3 entries, ", " MiB written, ", "%, ", " MiB/s"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.columns) + " columns");
        const slow_run run = unpack_slowly(false, r.columns);
        ASSERT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.exit_status, 0);
        EXPECT_EQ(run.result.out, run.report);
        EXPECT_EQ(run.through_fifo, run.contents[1]);
        EXPECT_EQ(run.third_file, run.contents[2]);

        // One or more drawings of the line, each short of the last column,
        // then blanks over the last one between two carriage returns, and
        // nothing after them.
        const std::string& terminal = run.result.terminal;
        ASSERT_EQ(terminal.rfind("\rbresk: ", 0), 0u) << visible(terminal);
        EXPECT_TRUE(fits_in_a_row(terminal, r.columns));
        EXPECT_TRUE(ends_with_a_cleared_line(terminal));
        for (std::size_t at = terminal.find("\rbresk: "); at != std::string::npos;
             at = terminal.find("\rbresk: ", at + 1)) {
            const std::string line = terminal.substr(at + 1, terminal.find('\r', at + 1) - at - 1);
            for (const char* part : r.shown)
                EXPECT_NE(line.find(part), std::string::npos) << part << " in \"" << visible(line) << "\"";
        }
    }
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

// A failure line and "bresk: interrupted" start on a clean line: the
// progress line drawn before them is cleared first. The second entry's file
// is a FIFO that the test opens only 0.6 s after the first file appears, so
// the line is drawn when that entry is taken. Then the third entry fails, a
// folder standing at its name, or the run is stopped by SIGINT while the
// third entry is written, into a FIFO too. The terminal is 40 columns wide,
// where the line must not wrap to be erased whole.
TEST(Progress, ClearedBeforeAFailureOrAStopIsSaid)
{
    struct row {
        const char* what;
        bool stopped;
        int processors;
        std::string last_line;
    };
    const row rows[] = {
        {"a file that cannot be created", false, 0, "bresk: out_b0_2.raw: cannot create the file: Is a directory\n"},
        {"a file that cannot be created, one processor", false, 1,
         "bresk: out_b0_2.raw: cannot create the file: Is a directory\n"},
        // On one thread the third entry starts only once the second was taken.
        {"a stop by SIGINT, one processor", true, 1, "bresk: interrupted\n"},
    };
    const byte_vector second = asset_like_bytes(2000, 2);
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(second),
                                                          stored_entry(asset_like_bytes(1 << 20, 3, 0.5))}))
                                    .data;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        make_fifo(work.file("out_b0_1.raw"));
        if (r.stopped)
            make_fifo(work.file("out_b0_2.raw"));
        else
            std::filesystem::create_directory(work.file("out_b0_2.raw"));
        run_options options{work.path()};
        options.stderr_to_terminal = true;
        options.processors = r.processors;
        options.terminal_columns = 40;
        options.timeout_seconds = 30;
        byte_vector through_second;
        bool third_started = false;
        options.while_running = [&](int child) {
            // Until the reader opens it, the second entry's writer waits.
            if (!wait_until([&] { return std::filesystem::exists(work.file("out_b0_0.raw")); }, 20)) {
                kill(child, SIGKILL);
                return;
            }
            usleep(600000);
            fifo_reader second_fifo(work.file("out_b0_1.raw"));
            through_second = second_fifo.read_up_to(-1);
            if (!r.stopped)
                return;
            fifo_reader third_fifo(work.file("out_b0_2.raw"));
            third_started = !third_fifo.read_up_to(4096).empty();
            kill(child, SIGINT);
            third_fifo.skip_up_to(-1);
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(through_second, second);
        if (r.stopped) {
            EXPECT_TRUE(third_started);
            EXPECT_EQ(result.term_signal, SIGINT);
        } else {
            EXPECT_EQ(result.exit_status, 3);
        }
        const std::string& terminal = result.terminal;
        const std::size_t at = terminal.rfind(r.last_line);
        ASSERT_NE(at, std::string::npos) << visible(terminal);
        EXPECT_EQ(terminal.substr(at), r.last_line);
        EXPECT_TRUE(fits_in_a_row(terminal.substr(0, at), 40));
        EXPECT_TRUE(ends_with_a_cleared_line(terminal.substr(0, at)));
    }
}

// The line moves while one long entry is written, not only when an entry
// ends: a stored entry of 64 MiB goes into a FIFO that the test reads 4 MiB
// at a time, every 0.1 s, so the entry takes about 1.6 s; the line is drawn
// several times meanwhile, each with more bytes written, on one thread and
// on all.
TEST(Progress, MovesDuringOneLongEntry)
{
    const std::int32_t size = 64 << 20;
    for (const int processors : {1, 0}) {
        SCOPED_TRACE(processors == 1 ? "one processor" : "all processors");
        scratch_directory work;
        const byte_vector head = build_archive(archive_of({raw_entry({}, size, size)})).data;
        write_bytes(work.file("in.bresk"), head);
        std::filesystem::resize_file(work.file("in.bresk"), head.size() + static_cast<std::uint64_t>(size));
        make_fifo(work.file("out_b0_0.raw"));
        run_options options{work.path()};
        options.stderr_to_terminal = true;
        options.stdout_path = work.file("report.txt");
        options.processors = processors;
        options.timeout_seconds = 30;
        long long through = 0;
        options.while_running = [&](int child) {
            fifo_reader fifo(work.file("out_b0_0.raw"));
            if (!fifo.is_open()) {
                kill(child, SIGKILL);
                return;
            }
            for (long long got = 1; got > 0; through += got) {
                got = fifo.skip_up_to(4 << 20, 5);
                usleep(100 * 1000);
            }
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(through, size);
        // Each drawing starts with a carriage return; the clearing at the
        // end is blanks. The drawings' byte counts only grow.
        const std::string drawn = "\rbresk: 0 of 1 entries, ";
        std::vector<double> written;
        for (std::size_t at = result.terminal.find(drawn); at != std::string::npos;
             at = result.terminal.find(drawn, at + 1))
            written.push_back(std::stod(result.terminal.substr(at + drawn.size())));
        EXPECT_GE(written.size(), 3u) << result.terminal;
        EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << result.terminal;
        if (!written.empty()) {
            EXPECT_LT(written.front(), written.back()) << result.terminal;
        }
    }
}

#endif
