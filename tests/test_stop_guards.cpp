// Where a stop must be seen when no wait sees it for the entry: between the
// windows of an entry written to a regular file, and every MiB of a zero
// fill into a FIFO whose reader keeps up; and what a stop or a failure
// takes back: never a FIFO that the user put at an output name while the
// run went on.
#include "guard_support.h"

#include "bresk_error.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct quiet_observer : extract_observer {
    void entry_written(const written_entry&) override {}
};

// One entry written by extract_entry with a stop that says so from the
// first time it is asked once `stop_due` of the entry's bytes are out.
struct stopped_entry_run {
    written_entry entry;
    std::uint64_t written = 0;  // the entry's bytes out in all
};

stopped_entry_run extract_with_stop_due(const std::string& archive_path, const std::string& file_name,
                                        inflater_kind kind, std::uint64_t stop_due)
{
    std::ostringstream report;
    const bresk_archive archive(archive_path, report);
    entry_workspace workspace(INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE, make_inflater(kind));
    stopped_entry_run run;
    if (!workspace.obtain() || !workspace.inflater().prepare()) {
        ADD_FAILURE() << "no memory for the workspace";
        return run;
    }
    std::atomic<std::uint64_t> progress{0};
    const stop_check stop = [&] { return progress.load() >= stop_due; };
    written_file written;
    run.entry = extract_entry(*archive.blocks()[0], 0, file_name, workspace, stop, written, &progress);
    run.written = progress.load();
    return run;
}

}  // namespace

// An entry written to a regular file has no wait that could see a stop: it
// is seen between the entry's windows, one window (1 MiB) of work apart,
// and the entry then leaves nothing. A stream of zeros or of repeated text
// inflates about 1000 to 1, so that one input window feeds the whole entry
// and only the look between output windows can end it; the stored entry is
// copied a window at a time. Both inflaters are held to it, the own one and
// zlib's, which the zlib build runs.
TEST(StopGuards, AStopEndsAnEntryToARegularFileWithinAWindow)
{
    constexpr std::size_t size = std::size_t{64} << 20;
    constexpr std::uint64_t stop_due = std::uint64_t{4} << 20;
    std::string line = "a line of text that the entry repeats, over and over\n";
    byte_vector text;
    while (text.size() < size)
        text.insert(text.end(), line.begin(), line.end());
    text.resize(size);
    const byte_vector text_stream = zlib_compress(text, 9);
    ASSERT_LT(text_stream.size(), INPUT_WINDOW_SIZE);
    const byte_vector zeros_archive = archive_of_zeros(size);
    const byte_vector text_archive =
        build_archive(archive_of({raw_entry(text_stream, static_cast<std::int32_t>(text_stream.size()),
                                            static_cast<std::int32_t>(size))}))
            .data;
    const auto sparse_stored = [&](const std::string& path) {
        // Its bytes are a hole at the end of a sparse archive.
        const auto stored_size = static_cast<std::int32_t>(size);
        const byte_vector head = build_archive(archive_of({raw_entry({}, stored_size, stored_size)})).data;
        write_bytes(path, head);
        fs::resize_file(path, head.size() + size);
    };
    struct row {
        const char* what;
        std::function<void(const std::string& path)> write_archive;
        std::vector<inflater_kind> inflaters;
    };
    const row rows[] = {
        {"zeros", [&](const std::string& path) { write_bytes(path, zeros_archive); },
         {inflater_kind::own, inflater_kind::zlib}},
        {"repeated text", [&](const std::string& path) { write_bytes(path, text_archive); },
         {inflater_kind::own, inflater_kind::zlib}},
        {"a stored entry", sparse_stored, {BUILT_IN_INFLATER}},
    };
    for (const row& r : rows) {
        for (const inflater_kind kind : r.inflaters) {
            SCOPED_TRACE(std::string(r.what) + (kind == inflater_kind::own ? ", own inflater" : ", zlib's inflater"));
            scratch_directory work;
            r.write_archive(work.file("in.bresk"));
            const stopped_entry_run run = extract_with_stop_due(work.file("in.bresk"), work.file("out_b0_0.raw"),
                                                                kind, stop_due);
            EXPECT_TRUE(run.entry.stopped);
            // The stop is due at the end of a window; one more may be out.
            EXPECT_LE(run.written, stop_due + 2 * OUTPUT_WINDOW_SIZE) << "bytes written of " << size;
            EXPECT_EQ(work.list(), std::vector<std::string>{"in.bresk"});
        }
    }
}

// A damaged entry whose original size claims 1.5 GB gets a long zero fill
// after the few bytes its stream gives. Into a FIFO whose reader keeps up,
// so that no write waits and no wait sees the stop, the fill itself looks
// at the stop every MiB: after the stop at most about a MiB more arrives,
// beside what the pipe held. The reader asks for the stop once it has read
// 4 MiB, and counts what comes after. A write that finds the pipe full
// waits and sees the stop there, whatever the fill does: the run is tried
// three times on each thread count, so that the fill's own look is what
// ends it in some of them.
TEST(StopGuards, AZeroFillIntoAFifoThatIsReadAtOnceEndsWithinAMibOfAStop)
{
    constexpr long long stop_after = 4ll << 20;
    // What the pipe held, a MiB between two looks, and the piece under way.
    constexpr long long most_after = (2ll << 20) + (128ll << 10);
    constexpr std::int32_t claimed = 1500000000;
    const byte_vector cut = prefix(zlib_compress(asset_like_bytes(5000, 6)), 1000);
    const byte_vector archive_bytes =
        build_archive(archive_of({raw_entry(cut, static_cast<std::int32_t>(cut.size()), claimed)})).data;
    for (const unsigned threads : {1u, 2u, 1u, 2u, 1u, 2u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive_bytes);
        const std::string fifo = work.file("out_b0_0.raw");
        make_fifo(fifo);
        std::ostringstream report;
        const bresk_archive archive(work.file("in.bresk"), report);
        stop_flag stop;
        long long read_in_all = 0;
        long long read_at_stop = -1;
        std::thread reader([&] {
            const int descriptor = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
            if (descriptor < 0)
                return;
#ifdef __linux__
            // A pipe of 1 MiB, the most one may ask for, moved on to
            // /dev/null without a copy: the writer seldom finds it full.
            fcntl(descriptor, F_SETPIPE_SZ, 1 << 20);
            const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const auto take = [&] { return splice(descriptor, nullptr, nowhere, nullptr, 1 << 20, SPLICE_F_MOVE); };
#else
            std::vector<unsigned char> bytes(std::size_t{1} << 20);
            const auto take = [&] { return read(descriptor, bytes.data(), bytes.size()); };
#endif
            for (ssize_t got; (got = take()) > 0;) {
                read_in_all += got;
                if (read_at_stop < 0 && read_in_all >= stop_after) {
                    read_at_stop = read_in_all;
                    stop.request(SIGINT);
                }
            }
#ifdef __linux__
            close(nowhere);
#endif
            close(descriptor);
        });
        quiet_observer observer;
        extraction_end end = extraction_end::complete;
        try {
            end = extract_all(archive, work.file("out"), observer, stop, threads);
        } catch (const bresk_error& error) {
            ADD_FAILURE() << error.what();
        }
        // A reader still waiting for a writer that never came is let go.
        const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0)
            close(release);
        reader.join();
        EXPECT_EQ(end, extraction_end::stopped);
        ASSERT_GE(read_at_stop, 0) << read_in_all << " bytes read in all";
        EXPECT_LE(read_in_all - read_at_stop, most_after) << "bytes after the stop, of " << claimed;
        EXPECT_TRUE(fs::is_fifo(fifo));
    }
}

// A FIFO that the user puts at an entry's name after the run listed the
// output folder was not made by the run, and neither a stop nor a failure
// takes it away. Entry 0 is held: its name is a FIFO that is read only at
// the end. The user's FIFO comes either before its entry starts (one
// thread: the entry then cannot take its name, "File exists", status 3) or
// once its entry ran ahead and took its name (two threads: the entry's file
// is replaced by the FIFO, and the entry is taken back afterwards). A
// failure of entry 0, whose reader goes early, undoes the entries after it.
TEST(StopGuards, AFifoThatTheUserPutsAtANameDuringTheRunSurvivesAStopOrAFailure)
{
    enum class ending { stop, failure };
    struct row {
        const char* what;
        unsigned threads;
        int user_entry;  // whose name the user's FIFO takes
        ending end;
        int failed_entry;          // of the failure that ends the run
        const char* failed_cause;  // null for a stop
        int failed_status;
    };
    const row rows[] = {
        {"before its entry starts, then a stop", 1, 1, ending::stop, 0, nullptr, 0},
        {"before its entry starts, then its entry fails", 1, 1, ending::failure, 1,
         "cannot create the file: File exists", 3},
        {"after its entry took its name, then a stop", 2, 5, ending::stop, 0, nullptr, 0},
        // Entry 0's reader goes after 1000 bytes: a broken pipe, final at once.
        {"after its entry took its name, then an earlier entry fails", 2, 5, ending::failure, 0,
         "cannot write the file: Broken pipe", 5},
    };
    // A write into a FIFO whose reader went fails with EPIPE instead.
    struct sigpipe_ignored {
        struct sigaction before {};
        sigpipe_ignored()
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &before);
        }
        ~sigpipe_ignored() { sigaction(SIGPIPE, &before, nullptr); }
    } const no_sigpipe;
    std::vector<entry_plan> plan{stored_entry(asset_like_bytes(1 << 20, 5, 0.5))};
    for (int i = 1; i < 10; ++i)
        plan.push_back(zlib_entry(text_bytes("entry " + std::to_string(i) + std::string(100, 'e'))));
    const byte_vector archive_bytes = build_archive(archive_of(std::move(plan))).data;
    for (const bool nameless : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (nameless ? "" : ", no nameless files"));
            std::optional<nameless_files_off> hidden_only;
            if (!nameless)
                hidden_only.emplace();
            scratch_directory work;
            write_bytes(work.file("in.bresk"), archive_bytes);
            make_fifo(work.file(output_name(0)));
            std::ostringstream report;
            const bresk_archive archive(work.file("in.bresk"), report);
            const std::string user_name = work.file(output_name(r.user_entry));
            quiet_observer observer;
            stop_flag stop;
            extraction_end end = extraction_end::complete;
            std::optional<bresk_error> failure;
            std::thread run([&] {
                try {
                    end = extract_all(archive, work.file("out"), observer, stop, r.threads);
                } catch (const bresk_error& error) {
                    failure = error;
                }
            });
            std::optional<fifo_reader> held;
            held.emplace(work.file(output_name(0)));
            bool placed = false;
            if (r.threads == 1) {
                // Entry 0 being written: the folder has been listed.
                placed = held->read_up_to(4096).size() == 4096;
            } else {
                placed = wait_until([&] { return fs::is_regular_file(user_name); }, 20);
            }
            // Made beside the name and moved there, over the entry's file if
            // it stands there already.
            make_fifo(work.file("user.fifo"));
            fs::rename(work.file("user.fifo"), user_name);
            if (r.end == ending::stop)
                stop.request(SIGINT);
            if (r.end == ending::failure && r.failed_entry == 0) {
                held->read_up_to(1000);
                held.reset();
            } else {
                held->skip_up_to(-1, 20);
            }
            run.join();
            EXPECT_TRUE(placed);
            EXPECT_TRUE(fs::is_fifo(user_name)) << "the user's FIFO is gone";
            EXPECT_EQ(hidden_names_in(work), std::vector<std::string>{});
            if (r.end == ending::stop) {
                EXPECT_FALSE(failure.has_value()) << failure->what();
                EXPECT_EQ(end, extraction_end::stopped);
            } else {
                ASSERT_TRUE(failure.has_value());
                EXPECT_EQ(failure->path(), work.file(output_name(r.failed_entry)));
                EXPECT_EQ(failure->cause(), r.failed_cause);
                EXPECT_EQ(failure->exit_status(), r.failed_status);
                // The entries after the failed one leave no file.
                for (int i = r.failed_entry + 1; i < 10; ++i)
                    if (i != r.user_entry) {
                        EXPECT_FALSE(fs::exists(work.file(output_name(i)))) << output_name(i);
                    }
            }
        }
    }
}

#endif
