// Stops: Ctrl-C, SIGTERM and SIGHUP end a run by that signal, seen between
// the windows of a long entry and whatever the run waits on (a FIFO nobody
// opens or reads, a report nobody reads); they leave only complete files and
// what stood at the names as it was, and take back only what the run made. A
// signal ignored at start stays ignored, and a failure that cannot be tried
// again is final at any thread count.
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
#include <sched.h>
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

// Runs the program on `archive` in `work`, its second entry's name a FIFO:
// the test reads the first 4096 bytes of it, sends `signal_number`, then
// reads the rest, which `through_fifo` gets. The child starts with
// `ignored` signals ignored.
run_result signalled_while_writing(const scratch_directory& work, const byte_vector& archive, int processors,
                                   int signal_number, const std::vector<int>& ignored, byte_vector& through_fifo)
{
    write_bytes(work.file("in.bresk"), archive);
    make_fifo(work.file("out_b0_1.raw"));
    run_options options{work.path()};
    options.processors = processors;
    options.ignored_signals = ignored;
    options.timeout_seconds = 60;
    options.while_running = [&](int child) {
        fifo_reader fifo(work.file("out_b0_1.raw"));
        if (!fifo.is_open()) {
            kill(child, SIGKILL);
            return;
        }
        through_fifo = fifo.read_up_to(4096);
        kill(child, signal_number);
        const byte_vector rest = fifo.read_up_to(-1);
        through_fifo.insert(through_fifo.end(), rest.begin(), rest.end());
    };
    return run_bresk({"in.bresk", "out"}, options);
}

// The processors the tests, and so the program they start, may run on.
unsigned processors_to_run_on()
{
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    return std::thread::hardware_concurrency();
}

// The regular files a run left in `work`, the archive aside.
std::vector<std::string> regular_outputs(const scratch_directory& work)
{
    std::vector<std::string> names;
    for (const std::string& name : work.list())
        if (name != "in.bresk" && fs::is_regular_file(work.file(name)))
            names.push_back(name);
    return names;
}

}  // namespace

// Ctrl-C, `timeout` and a closed terminal: the run stops taking entries,
// removes what is not complete, says so and ends by the same signal. The
// child is caught writing its second entry into a FIFO; the signal comes
// while the test reads it, then the test drains it so the write can end.
TEST(Stop, AStopSignalEndsTheRunByThatSignalAndLeavesOnlyCompleteFiles)
{
    const byte_vector big = asset_like_bytes(1 << 20, 8, 0.5);
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(big),
                                                          stored_entry(text_bytes("third")),
                                                          zlib_entry(text_bytes("fourth"))}))
                                    .data;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const int processors : {0, 1}) {
            SCOPED_TRACE("signal " + std::to_string(signal_number) + (processors == 1 ? ", one processor" : ""));
            scratch_directory work;
            byte_vector through_fifo;
            const run_result result = signalled_while_writing(work, archive, processors, signal_number, {}, through_fifo);
            EXPECT_FALSE(result.timed_out);
            // Ended by the signal itself, not by an exit status that imitates
            // it: a parent's wait() tells the two apart, and a shell running
            // a loop stops it on Ctrl-C only when the child died by SIGINT.
            EXPECT_EQ(result.term_signal, signal_number);
            EXPECT_EQ(result.err, "bresk: interrupted\n");
            EXPECT_EQ(result.out, walk(archive).report);
            // The entry being written when the signal came stopped at a window
            // boundary: what went through is the start of its bytes.
            ASSERT_LE(through_fifo.size(), big.size());
            EXPECT_TRUE(through_fifo == byte_vector(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(through_fifo.size())));
            // No file after it is left, and the FIFO, which this run did not
            // make, stays; the file before it stays. On several threads the
            // first entry is written beside the second, and may itself finish
            // after the signal; then it goes too. Whatever stays is whole.
            const bool first_kept = fs::exists(work.file("out_b0_0.raw"));
            std::vector<std::string> expected{"in.bresk", "out_b0_1.raw"};
            if (first_kept || processors == 1)
                expected.insert(expected.begin() + 1, "out_b0_0.raw");
            EXPECT_EQ(work.list(), expected);
            EXPECT_TRUE(fs::is_fifo(work.file("out_b0_1.raw")));
            if (first_kept) {
                EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
            }
        }
    }
}

// A hangup that the program was started with ignored, as `nohup` starts it,
// stays ignored: the signal comes while an entry is written, and the run
// goes on to write every file and end with status 0.
TEST(Stop, ASignalIgnoredAtStartStaysIgnored)
{
    const byte_vector big = asset_like_bytes(1 << 20, 8, 0.5);
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(big),
                                                          zlib_entry(text_bytes("third"))}))
                                    .data;
    for (const int processors : {0, 1}) {
        SCOPED_TRACE(processors == 1 ? "one processor" : "all processors");
        scratch_directory work;
        byte_vector through_fifo;
        const run_result result = signalled_while_writing(work, archive, processors, SIGHUP, {SIGHUP}, through_fifo);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(through_fifo, big);
        EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
        EXPECT_EQ(read_bytes(work.file("out_b0_2.raw")), text_bytes("third"));
    }
}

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
    std::thread run([&] { end = extract_all(archive, work.file("out"), observer, stop, 2); });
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

// A stop while later entries ran ahead of a slow one: the entries taken
// before the stop have replaced what stood at their names, those after it
// leave what stood there as it was, whatever they had written beside it,
// and no temporary or replaced file is left.
TEST(Stop, AStoppedRunLeavesTheFilesThatStoodAtItsNamesAsTheyWere)
{
    constexpr int slow = 100;  // the entry whose name is a FIFO, held
    std::vector<entry_plan> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(i == slow ? stored_entry(asset_like_bytes(1 << 20, 3, 0.5))
                                    : zlib_entry(text_bytes("new " + std::to_string(i) + std::string(200, 'n'))));
    const byte_vector archive = build_archive(archive_of(std::move(entries))).data;
    const auto name_of = [](int i) { return "out_b" + std::to_string(i / 100) + "_" + std::to_string(i % 100) + ".raw"; };
    // A later entry has run ahead once its replacement stands beside its
    // name, hidden till its turn (named so once complete, where the file
    // system makes it nameless while it is written).
    std::vector<std::string> beside_later;
    for (int i = slow + 1; i < 200; ++i)
        beside_later.push_back("." + name_of(i) + ".bresk-");
    const auto a_later_entry_ran_ahead = [&](const scratch_directory& work) {
        for (const std::string& name : work.list())
            for (const std::string& prefix : beside_later)
                if (name.rfind(prefix, 0) == 0)
                    return true;
        return false;
    };
    for (const int processors : {0, 1}) {
        SCOPED_TRACE(processors == 1 ? "one processor" : "all processors");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        make_fifo(work.file(name_of(slow)));
        for (int i = 0; i < 200; ++i)
            if (i != slow)
                write_bytes(work.file(name_of(i)), text_bytes("old " + std::to_string(i)));
        run_options options{work.path()};
        options.processors = processors;
        options.timeout_seconds = 60;
        options.while_running = [&](int child) {
            fifo_reader fifo(work.file(name_of(slow)));
            if (!fifo.is_open()) {
                kill(child, SIGKILL);
                return;
            }
            fifo.read_up_to(4096);
            // On several threads, let the later entries run ahead first.
            if (processors != 1)
                wait_until([&] { return a_later_entry_ran_ahead(work); }, 5);
            kill(child, SIGINT);
            fifo.skip_up_to(-1);
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.term_signal, SIGINT);
        EXPECT_EQ(work.list().size(), 201u);  // the archive, the FIFO and the 199 other names
        // Entries are taken in order: those replaced are the first ones.
        bool replaced = true;
        for (int i = 0; i < 200; ++i) {
            if (i == slow)
                continue;
            const byte_vector now = read_bytes(work.file(name_of(i)));
            const bool is_new = now == text_bytes("new " + std::to_string(i) + std::string(200, 'n'));
            EXPECT_TRUE(is_new || now == text_bytes("old " + std::to_string(i))) << name_of(i);
            if (i > slow || processors == 1) {
                EXPECT_EQ(is_new, i < slow) << name_of(i);
            }
            EXPECT_FALSE(is_new && !replaced) << name_of(i) << " replaced after an entry that was not";
            replaced = replaced && is_new;
        }
    }
}

// Two runs into the same names, the first stopped after its later entries
// ran ahead, the second run whole meanwhile: the stopped run takes back
// only the files it made, so every file of the second run stays. The first
// run is held opening a FIFO at its first entry's name; the second finds a
// regular file there instead, since the FIFO was moved to another name.
TEST(Stop, AStoppedRunRemovesOnlyWhatItMade)
{
    if (processors_to_run_on() < 2)
        GTEST_SKIP() << "the first run's later entries run ahead only beside the held one";
    std::vector<entry_plan> entries{stored_entry(text_bytes("first"))};
    for (int i = 1; i < 300; ++i)
        entries.push_back(zlib_entry(text_bytes("entry " + std::to_string(i))));
    const byte_vector archive = build_archive(archive_of(std::move(entries))).data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    make_fifo(work.file("out_b0_0.raw"));
    run_options first_options{work.path()};
    first_options.timeout_seconds = 60;
    run_result second;
    first_options.while_running = [&](int child) {
        // The first run's other threads write entries 1 to 299 while it
        // waits for a reader of the FIFO.
        if (!wait_until([&] { return fs::exists(work.file("out_b2_99.raw")); }, 20)) {
            kill(child, SIGKILL);
            return;
        }
        fs::create_hard_link(work.file("out_b0_0.raw"), work.file("held.fifo"));
        write_bytes(work.file("placeholder"), text_bytes("x"));
        fs::rename(work.file("placeholder"), work.file("out_b0_0.raw"));
        run_options second_options{work.path()};
        second_options.processors = 1;
        second = run_bresk({"in.bresk", "out"}, second_options);
        kill(child, SIGINT);
        // A reader lets the first run's open end; the run then sees the stop
        // before it writes a byte, so the reader waits for the run to end.
        const fifo_reader fifo(work.file("held.fifo"));
        wait_until([&] { return has_ended(child); }, 20);
    };
    const run_result first = run_bresk({"in.bresk", "out"}, first_options);
    EXPECT_FALSE(first.timed_out);
    EXPECT_EQ(first.term_signal, SIGINT);
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
    for (int i = 1; i < 300; ++i) {
        const std::string name = "out_b" + std::to_string(i / 100) + "_" + std::to_string(i % 100) + ".raw";
        EXPECT_EQ(read_bytes(work.file(name)), text_bytes("entry " + std::to_string(i))) << name;
    }
}

// A stop while the other threads have run a whole window of jobs ahead of a
// slow first entry: those waiting for room to start another job and the one
// still writing all end, the run dies by the signal, and none of the files
// written ahead stays. The first entry's file is a FIFO that is opened but
// not read until the signal is sent, so its write blocks meanwhile.
TEST(Stop, AStopWhileEntriesRunAheadOfASlowOneEndsTheRunAndLeavesNoneOfTheirFiles)
{
    if (processors_to_run_on() < 2)
        GTEST_SKIP() << "needs two processors for entries to run ahead";
    constexpr int entries = 4500;  // more than the 4096 jobs that may run ahead
    std::vector<entry_plan> plan{stored_entry(asset_like_bytes(1 << 20, 21, 0.5))};
    for (int i = 1; i < entries; ++i)
        plan.push_back(stored_entry(text_bytes("small " + std::to_string(i))));
    const byte_vector archive = build_archive(archive_of(plan)).data;
    for (const int processors : {0, 2}) {
        SCOPED_TRACE(processors == 0 ? "all processors" : "two processors");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        make_fifo(work.file(output_name(0)));
        run_options options{work.path()};
        options.processors = processors;
        options.timeout_seconds = 30;
        bool ran_ahead = false;
        options.while_running = [&](int child) {
            fifo_reader fifo(work.file(output_name(0)));
            if (!fifo.is_open()) {
                kill(child, SIGKILL);
                return;
            }
            // The last job that may start before the first one is taken.
            ran_ahead = wait_until([&] { return fs::exists(work.file(output_name(4095))); }, 20);
            kill(child, SIGINT);
            // Read only once the run has taken the signal: read sooner, on a
            // loaded machine, the FIFO's entry could end before the stop is
            // seen, and be kept with every entry after it, as one thread
            // would keep them.
            wait_until([&] { return !signal_pending(child, SIGINT); }, 10);
            fifo.skip_up_to(-1);
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        EXPECT_TRUE(ran_ahead);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.term_signal, SIGINT);
        EXPECT_EQ(result.err, "bresk: interrupted\n");
        EXPECT_EQ(regular_outputs(work), std::vector<std::string>{});
    }
}

// A stop during a long entry is seen between the windows it is written in,
// not once the whole entry is out, whether it is copied as stored or
// inflated through windows. The entry's file is a FIFO: the test reads 2 MiB
// of it, sends SIGINT and drains it; what comes after the signal is a few
// windows and what the pipe holds, far from the rest of the entry.
TEST(Stop, AStopDuringALongEntryIsSeenBetweenItsWindows)
{
    constexpr long long read_before_stop = 2ll << 20;
    constexpr long long most_read = 16ll << 20;
    struct row {
        const char* what;
        std::function<void(const std::string& path)> write_archive;
        long long entry_size;
    };
    const std::int32_t stored_size = 256 << 20;
    const std::size_t inflated_size = 40 << 20;
    const row rows[] = {
        {"a stored entry",
         [&](const std::string& path) {
             // Its bytes are a hole at the end of a sparse archive.
             const byte_vector head = build_archive(archive_of({raw_entry({}, stored_size, stored_size)})).data;
             write_bytes(path, head);
             fs::resize_file(path, head.size() + static_cast<std::uint64_t>(stored_size));
         },
         stored_size},
        {"an entry inflated through windows",
         [&](const std::string& path) {
             // Stored deflate blocks: each window of the stream gives a window
             // of output, many windows in all.
             std::vector<entry_plan> plan;
             // Level 0: stored blocks, as long as the content, so not a
             // stream the writer would choose; given as one all the same.
             const byte_vector stream = zlib_compress(filled(inflated_size, 0), 0);
             plan.push_back(raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                      static_cast<std::int32_t>(inflated_size)));
             ASSERT_NE(plan[0].compressed_size, plan[0].original_size);
             write_bytes(path, build_archive(archive_of(std::move(plan))).data);
         },
         static_cast<long long>(inflated_size)},
        {"a highly compressed entry, whose output windows outrun its input windows",
         [&](const std::string& path) {
             // 200 MiB of zeros at level 9 is a stream of about 200 KB: less
             // than one input window, so only the output windows are seen.
             const std::size_t size = 200 << 20;
             const byte_vector stream = zlib_compress(filled(size, 0), 9);
             ASSERT_LT(stream.size(), std::size_t{256} << 10);
             write_bytes(path, build_archive(archive_of({raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                                                   static_cast<std::int32_t>(size))}))
                                   .data);
         },
         200ll << 20},
        {"a damaged entry zero-filled into a FIFO",
         [&](const std::string& path) {
             // A cut stream gives a few bytes; the other 512 MiB are zeros
             // written into the FIFO, which holds no hole.
             const byte_vector cut = prefix(zlib_compress(asset_like_bytes(5000, 6)), 1000);
             write_bytes(path, build_archive(archive_of({raw_entry(cut, static_cast<std::int32_t>(cut.size()),
                                                                   512 << 20)}))
                                   .data);
         },
         512ll << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        r.write_archive(work.file("in.bresk"));
        make_fifo(work.file("out_b0_0.raw"));
        run_options options{work.path()};
        options.timeout_seconds = 60;
        long long before = 0;
        long long after = 0;
        options.while_running = [&](int child) {
            fifo_reader fifo(work.file("out_b0_0.raw"));
            if (!fifo.is_open()) {
                kill(child, SIGKILL);
                return;
            }
            before = fifo.skip_up_to(read_before_stop);
            kill(child, SIGINT);
            after = fifo.skip_up_to(-1);
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(before, read_before_stop);
        EXPECT_LT(before + after, most_read) << "of " << r.entry_size << " bytes";
        EXPECT_EQ(result.term_signal, SIGINT);
        EXPECT_EQ(result.err, "bresk: interrupted\n");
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
    std::thread run([&] { end = extract_all(archive, work.file("out"), observer, never, 2); });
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
