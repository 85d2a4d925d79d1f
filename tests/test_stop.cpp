// A stop reaches a run whatever it waits on (a FIFO nobody opens or reads, a
// report nobody reads), and a failure that cannot be tried again is final at
// any thread count.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <atomic>
#include <functional>
#include <sstream>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What keeps the run waiting.
enum class wait_on { fifo_nobody_opens, fifo_nobody_reads, report_nobody_reads };

// Sends `signal_number` to `child` once it has had time to block, and waits
// for it to end by itself; false when it did not within 10 s.
bool stopped_in_time(int child, int signal_number)
{
    usleep(300 * 1000);
    kill(child, signal_number);
    return wait_until([&] { return has_ended(child); }, 10);
}

}  // namespace

// Ctrl-C, SIGTERM and SIGHUP end a run that waits on a FIFO at an output
// name that nobody opens, on one whose reader never reads, and on a report
// going into a pipe that nobody reads: by that signal, with the files
// complete before it kept and nothing of the waiting entry or after it.
TEST(Stop, EveryStopSignalEndsARunThatWaits)
{
    const byte_vector big = asset_like_bytes(1 << 20, 8, 0.5);
    const byte_vector fifo_archive = build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(big),
                                                               zlib_entry(text_bytes("third"))}))
                                         .data;
    // A report larger than a pipe holds (64 KiB on Linux).
    std::vector<entry_plan> many;
    for (int i = 0; i < 2000; ++i)
        many.push_back(stored_entry(text_bytes("entry " + std::to_string(i))));
    const byte_vector long_report_archive = build_archive(archive_of(std::move(many))).data;
    ASSERT_GT(walk(long_report_archive).report.size(), std::size_t{1} << 17);

    const struct {
        const char* what;
        wait_on on;
    } rows[] = {
        {"a FIFO at an output name that nobody opens", wait_on::fifo_nobody_opens},
        {"a FIFO whose reader never reads", wait_on::fifo_nobody_reads},
        {"the report into a pipe that nobody reads", wait_on::report_nobody_reads},
    };
    for (const auto& row : rows) {
        // Entry 0 is written before entry 1 waits on its FIFO.
        const bool on_fifo = row.on != wait_on::report_nobody_reads;
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            for (const int processors : {1, 0}) {
                SCOPED_TRACE(std::string(row.what) + ", signal " + std::to_string(signal_number) +
                             (processors == 1 ? ", one processor" : ", all processors"));
                scratch_directory work;
                run_options options{work.path()};
                options.processors = processors;
                options.timeout_seconds = 30;
                if (on_fifo) {
                    write_bytes(work.file("in.bresk"), fifo_archive);
                    make_fifo(work.file(output_name(1)));
                } else {
                    write_bytes(work.file("in.bresk"), long_report_archive);
                    options.stdout_pipe_unread = true;
                }
                bool in_time = false;
                options.while_running = [&](int child) {
                    if (row.on == wait_on::fifo_nobody_reads) {
                        // Held open, never read, until the run has ended.
                        const fifo_reader fifo(work.file(output_name(1)));
                        in_time = stopped_in_time(child, signal_number);
                    } else {
                        in_time = stopped_in_time(child, signal_number);
                    }
                    if (!in_time && on_fifo) {
                        // Let a run stuck on the FIFO go, so the test ends.
                        fifo_reader fifo(work.file(output_name(1)));
                        fifo.skip_up_to(-1, 5);
                    }
                };
                const run_result result = run_bresk({"in.bresk", "out"}, options);
                EXPECT_TRUE(in_time);
                EXPECT_FALSE(result.timed_out);
                EXPECT_EQ(result.term_signal, signal_number);
                EXPECT_EQ(result.err, "bresk: interrupted\n");
                std::vector<std::string> expected{"in.bresk"};
                if (on_fifo) {
                    // On one thread entry 0 is taken before entry 1 waits; on
                    // several it may be written beside it, and then goes too.
                    if (processors == 1 || fs::exists(work.file(output_name(0))))
                        expected.push_back(output_name(0));
                    expected.push_back(output_name(1));
                    EXPECT_TRUE(fs::is_fifo(work.file(output_name(1))));
                }
                EXPECT_EQ(work.list(), expected);
                if (fs::exists(work.file(output_name(0)))) {
                    EXPECT_EQ(read_bytes(work.file(output_name(0))), text_bytes("first"));
                }
            }
        }
    }
}

// An archive that is a FIFO cannot be read twice, as the walk and the
// extraction do: it is refused at once, without waiting for a writer.
TEST(Stop, AnArchiveThatIsAFifoIsRefusedWithoutWaitingForAWriter)
{
    scratch_directory work;
    make_fifo(work.file("in.bresk"));
    run_options options{work.path()};
    options.timeout_seconds = 10;
    const run_result result = run_bresk({"in.bresk", "out"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.err, "bresk: in.bresk: cannot open the archive: it is not a seekable file\n");
    EXPECT_EQ(result.out, "");
}

// A FIFO whose reader takes 1000 bytes and goes, as `head -c 1000` does: the
// entry fails with a broken pipe, and since a FIFO cannot be written twice,
// that failure is final at every thread count, as on one thread: status 5,
// the entries before it kept, none after it, and the run ends.
TEST(Stop, AFifoWhoseReaderStopsEarlyFailsTheRunAsOnOneThread)
{
    for (const int fifo_entry : {25, 49}) {
        std::vector<entry_plan> plan;
        for (int i = 0; i < 50; ++i)
            plan.push_back(i == fifo_entry ? stored_entry(asset_like_bytes(1 << 20, 4, 0.5))
                                           : zlib_entry(text_bytes("entry " + std::to_string(i))));
        const byte_vector archive = build_archive(archive_of(std::move(plan))).data;
        for (const int processors : {1, 8, 0}) {
            SCOPED_TRACE("FIFO at entry " + std::to_string(fifo_entry) + ", " + std::to_string(processors) +
                         " processors");
            scratch_directory work;
            write_bytes(work.file("in.bresk"), archive);
            make_fifo(work.file(output_name(fifo_entry)));
            run_options options{work.path()};
            options.processors = processors;
            options.timeout_seconds = 20;
            options.while_running = [&](int child) {
                fifo_reader fifo(work.file(output_name(fifo_entry)));
                if (!fifo.is_open() || fifo.read_up_to(1000).size() != 1000)
                    kill(child, SIGKILL);
            };
            const run_result result = run_bresk({"in.bresk", "out"}, options);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_status, 5);
            EXPECT_EQ(result.err, "bresk: " + output_name(fifo_entry) + ": cannot write the file: Broken pipe\n");
            std::vector<std::string> expected{"in.bresk"};
            for (int i = 0; i <= fifo_entry; ++i)
                expected.push_back(output_name(i));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(work.list(), expected);
        }
    }
}

namespace {

struct counting_observer : extract_observer {
    void entry_written(const written_entry&) override { ++taken; }
    std::atomic<int> taken{0};
};

}  // namespace

// A stop while later entries ran ahead of one that waits on a FIFO, on two
// threads whatever the machine's processors: no entry after the waiting one
// is taken, each of their new files is removed, the old files at their
// names stay as they were, the user's FIFO stays, and a file that another
// program put at one of the names meanwhile is not removed: a run takes
// back only what it made.
TEST(Stop, AStopUndoesTheEntriesThatRanAheadAndOnlyWhatTheyMade)
{
    constexpr int entries = 200;
    std::vector<entry_plan> plan{stored_entry(text_bytes("held"))};
    for (int i = 1; i < entries; ++i)
        plan.push_back(zlib_entry(text_bytes("new " + std::to_string(i) + std::string(100, 'n'))));
    scratch_directory work;
    write_bytes(work.file("in.bresk"), build_archive(archive_of(std::move(plan))).data);
    make_fifo(work.file(output_name(0)));
    // Every tenth later name holds an old file, which the entry replaces.
    for (int i = 10; i < entries; i += 10)
        write_bytes(work.file(output_name(i)), text_bytes("old " + std::to_string(i)));
    std::ostringstream report;
    const bresk_archive archive(work.file("in.bresk"), report);
    counting_observer observer;
    stop_flag stop;
    extraction_end end = extraction_end::complete;
    std::thread run([&] { end = archive.extract_all(work.file("out"), observer, stop, 2); });
    // The last entry ran ahead once its new file stands at its name.
    const bool ran_ahead = wait_until([&] { return fs::exists(work.file(output_name(entries - 1))); }, 20);
    // Another program's file at a name this run wrote.
    write_bytes(work.file("theirs"), text_bytes("theirs"));
    fs::rename(work.file("theirs"), work.file(output_name(5)));
    stop.request(SIGINT);
    run.join();
    EXPECT_TRUE(ran_ahead);
    EXPECT_EQ(end, extraction_end::stopped);
    EXPECT_EQ(observer.taken, 0);
    std::vector<std::string> expected{"in.bresk", output_name(0), output_name(5)};
    for (int i = 10; i < entries; i += 10)
        expected.push_back(output_name(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(work.list(), expected);
    EXPECT_TRUE(fs::is_fifo(work.file(output_name(0))));
    EXPECT_EQ(read_bytes(work.file(output_name(5))), text_bytes("theirs"));
    for (int i = 10; i < entries; i += 10) {
        EXPECT_EQ(read_bytes(work.file(output_name(i))), text_bytes("old " + std::to_string(i))) << output_name(i);
    }
}

// An entry whose name is a FIFO does not run ahead of the entries before
// it, even with threads to spare: if an earlier one failed and were tried
// again alone, the later ones would be undone and run again, and a FIFO
// cannot be written twice. Entry 0 is held (a FIFO read only later);
// entry 1's FIFO gets nothing until entry 0 is done.
TEST(Stop, AnEntryWhoseNameIsAFifoWaitsForItsTurn)
{
    scratch_directory work;
    write_bytes(work.file("in.bresk"), build_archive(archive_of({stored_entry(text_bytes("zero")),
                                                                 stored_entry(text_bytes("one"))}))
                                           .data);
    make_fifo(work.file(output_name(0)));
    make_fifo(work.file(output_name(1)));
    std::ostringstream report;
    const bresk_archive archive(work.file("in.bresk"), report);
    counting_observer observer;
    const stop_flag never;
    fifo_reader second(work.file(output_name(1)));
    extraction_end end = extraction_end::stopped;
    std::thread run([&] { end = archive.extract_all(work.file("out"), observer, never, 2); });
    const byte_vector early = second.read_up_to(1, 1);
    fifo_reader first(work.file(output_name(0)));
    const byte_vector zero = first.read_up_to(-1, 20);
    const byte_vector one = second.read_up_to(-1, 20);
    run.join();
    EXPECT_EQ(early, byte_vector{});
    EXPECT_EQ(zero, text_bytes("zero"));
    EXPECT_EQ(early.size() + one.size(), 3u);
    EXPECT_EQ(end, extraction_end::complete);
    EXPECT_EQ(observer.taken, 2);
}

// A socket at an output name cannot be opened at all (ENXIO, which from a
// FIFO would mean "no reader yet"): the entry fails at once, status 3,
// instead of waiting for a reader that never comes.
TEST(Stop, ASocketAtAnOutputNameFailsAtOnce)
{
    scratch_directory work;
    write_bytes(work.file("in.bresk"), build_archive(archive_of({stored_entry(text_bytes("zero")),
                                                                 stored_entry(text_bytes("one"))}))
                                           .data);
    const int socket_descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = work.file(output_name(1));
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(socket_descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (const int processors : {1, 0}) {
        SCOPED_TRACE(processors == 1 ? "one processor" : "all processors");
        run_options options{work.path()};
        options.processors = processors;
        options.timeout_seconds = 10;
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.err, "bresk: " + output_name(1) + ": cannot create the file: No such device or address\n");
        EXPECT_EQ(read_bytes(work.file(output_name(0))), text_bytes("zero"));
    }
    close(socket_descriptor);
}

#endif
