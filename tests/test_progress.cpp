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

// Terminal output with its carriage returns and line breaks spelled out.
std::string visible(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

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
    if (line.rfind("bresk: ", 0) != 0 || line.find(" entries, ") == std::string::npos)
        return failure("the text before the blanks is not a progress line");
    if (blanks != std::string(line.size(), ' '))
        return failure("the blanks do not cover the line");
    return ::testing::AssertionSuccess();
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
    ASSERT_EQ(terminal.rfind("\rbresk: ", 0), 0u) << visible(terminal);
    EXPECT_NE(terminal.find(" of 3 entries, "), std::string::npos) << visible(terminal);
    EXPECT_TRUE(ends_with_a_cleared_line(terminal));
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
// third entry is written, into a FIFO too.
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
        EXPECT_TRUE(ends_with_a_cleared_line(terminal.substr(0, at)));
    }
}

#endif
