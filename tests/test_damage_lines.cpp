// A damage line starts on a clean row: the progress line drawn before it is
// cleared first, so that the two never run together on one row.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>

// Standard error is a terminal and the report goes to a file, so the
// progress line is shown. The second entry's name is a FIFO that is read
// only 0.6 s after the first file appears: the line is drawn by then. The
// third entry's stream is cut, so its file is zero-filled and a damage line
// is said; right before it stand blanks over the whole drawn line between
// two carriage returns.
TEST(DamageLines, TheProgressLineIsClearedBeforeEachDamageLine)
{
    const byte_vector second = asset_like_bytes(2000, 2);
    const byte_vector cut = prefix(zlib_compress(asset_like_bytes(5000, 6)), 1000);
    const byte_vector archive =
        build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(second),
                                  raw_entry(cut, static_cast<std::int32_t>(cut.size()), 5000)}))
            .data;
    for (const int processors : {1, 0}) {
        SCOPED_TRACE(processors == 1 ? "one processor" : "all processors");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        make_fifo(work.file(output_name(1)));
        run_options options{work.path()};
        options.stderr_to_terminal = true;
        options.stdout_path = work.file("report.txt");
        options.terminal_columns = 100;
        options.processors = processors;
        options.timeout_seconds = 30;
        byte_vector through_second;
        options.while_running = [&](int child) {
            if (!wait_until([&] { return std::filesystem::exists(work.file(output_name(0))); }, 20)) {
                kill(child, SIGKILL);
                return;
            }
            usleep(600000);
            fifo_reader fifo(work.file(output_name(1)));
            through_second = fifo.read_up_to(-1);
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(through_second, second);
        const std::string& terminal = result.terminal;
        const std::string damage_line = "bresk: " + output_name(2) + ": damaged compressed data";
        const std::size_t at = terminal.find(damage_line);
        ASSERT_NE(at, std::string::npos) << visible(terminal);
        // Before it: "\rLINE\rBLANKS\r", the blanks as long as the line.
        const std::string before = terminal.substr(0, at);
        ASSERT_GE(before.size(), 3u) << visible(terminal);
        ASSERT_EQ(before.back(), '\r') << visible(terminal);
        const std::size_t blanks_start = before.rfind('\r', before.size() - 2);
        ASSERT_NE(blanks_start, std::string::npos) << visible(terminal);
        ASSERT_NE(blanks_start, 0u) << visible(terminal);
        const std::size_t line_start = before.rfind('\r', blanks_start - 1);
        ASSERT_NE(line_start, std::string::npos) << visible(terminal);
        const std::string line = before.substr(line_start + 1, blanks_start - line_start - 1);
        const std::string blanks = before.substr(blanks_start + 1, before.size() - blanks_start - 2);
        EXPECT_EQ(line.rfind("bresk: ", 0), 0u) << visible(terminal);
        EXPECT_EQ(blanks, std::string(line.size(), ' ')) << visible(terminal);
    }
}

#endif
