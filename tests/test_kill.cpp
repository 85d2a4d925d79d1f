// What a run killed outright leaves: the whole report, written out when the
// walk ends; at an entry's own name only a whole file, new or the one that
// stood there; and what it left at hidden names beside them, which a later
// run into the same names removes.
#include "test_support.h"

#include "output_file.h"
#include "platform.h"
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;


// An entry is written beside its name and takes it only when whole: while
// it is written, nothing stands at the name, and whatever else appears in
// the folder is hidden and marked as the program's.
TEST(Kill, AnEntryTakesItsNameOnlyWhenWhole)
{
    scratch_directory elsewhere;
    write_bytes(elsewhere.file("in.bresk"), text_bytes("the archive"));
    const file_identity archive = identity_at(elsewhere.file("in.bresk"));
    for (const bool something_stood : {false, true}) {
        SCOPED_TRACE(something_stood ? "an old file at the name" : "nothing at the name");
        scratch_directory work;
        const std::string name = work.file("x.raw");
        if (something_stood)
            write_bytes(name, text_bytes("old"));
        output_file output(name, archive);
        const byte_vector content = asset_like_bytes(100000, 1);
        output.write(content.data(), content.size());
        if (something_stood) {
            EXPECT_EQ(read_bytes(name), text_bytes("old"));
        } else {
            EXPECT_FALSE(fs::exists(name));
        }
        for (const std::string& other : work.list()) {
            if (other == "x.raw")
                continue;
            std::string beside;
            std::string token;
            if (take_lock_name_apart(other, token)) {
                EXPECT_EQ(token, this_run_token());  // the lock that shows this run lives
                continue;
            }
            EXPECT_TRUE(take_hidden_name_apart(other, beside, token)) << other;
            EXPECT_EQ(beside, "x.raw");
            EXPECT_EQ(token, this_run_token());
        }
        written_file written = output.close();
        std::string aside;
        written.put_in_place(aside);
        if (!aside.empty())
            remove_file(aside);
        release_hidden_name_claims();
        EXPECT_TRUE(same_bytes(read_bytes(name), content));
        EXPECT_EQ(work.list(), std::vector<std::string>{"x.raw"});
    }
}

TEST(Kill, HiddenNamesAreTakenApartExactly)
{
    const std::string token = "0123456789abcdef";
    std::string name;
    std::string taken;
    EXPECT_EQ(hidden_name_beside("out/game_b0_1.raw", token, 7), "out/.game_b0_1.raw.bresk-0123456789abcdef-7");
    EXPECT_TRUE(take_hidden_name_apart(".game_b0_1.raw.bresk-0123456789abcdef-7", name, taken));
    EXPECT_EQ(name, "game_b0_1.raw");
    EXPECT_EQ(taken, token);
    // A name with the mark inside it is taken apart at its last one.
    EXPECT_TRUE(take_hidden_name_apart("..x.bresk-0123456789abcdef-2.bresk-fedcba9876543210-0", name, taken));
    EXPECT_EQ(name, ".x.bresk-0123456789abcdef-2");
    EXPECT_EQ(taken, "fedcba9876543210");
    // An earlier version's names, by process number, are not this run's to judge.
    for (const char* other : {"game_b0_1.raw", ".game_b0_1.raw", ".game.bresk-0123456789abcdef",
                              ".game.bresk-0123456789abcdef-", ".bresk-0123456789abcdef-3",
                              "game.bresk-0123456789abcdef-3", ".g.bresk-0123456789abcdeF-3",
                              ".g.bresk-0123456789abcde-3", ".g.bresk-00123456789abcdef-3", ".game.bresk-4321-7"}) {
        EXPECT_FALSE(take_hidden_name_apart(other, name, taken)) << other;
    }
    EXPECT_EQ(lock_file_name("out/", token), "out/.bresk-0123456789abcdef.lock");
    EXPECT_TRUE(take_lock_name_apart(".bresk-0123456789abcdef.lock", taken));
    EXPECT_EQ(taken, token);
    for (const char* other : {".bresk-0123456789abcdef.lock2", ".bresk-0123456789abcde.lock", "bresk-0123456789abcdef.lock",
                              ".x.bresk-0123456789abcdef.lock"}) {
        EXPECT_FALSE(take_lock_name_apart(other, taken)) << other;
    }
    // Each process draws a token of its own.
    EXPECT_EQ(this_run_token().size(), 16u);
    std::string again;
    EXPECT_TRUE(take_lock_name_apart(".bresk-" + this_run_token() + ".lock", again));
}

// A name near the system's limit of 255 for one name, so that the hidden
// name beside it would pass it: the entry is written all the same, beside
// it under a short hidden name, both where nothing stood and where a file
// did, and nothing is left beside it.
TEST(Kill, ANameNearTheLimitIsWrittenAsAnyOther)
{
    const std::string base(243, 'n');  // "_b0_0.raw" makes 252
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("zero")),
                                                          zlib_entry(asset_like_bytes(5000, 3))}))
                                    .data;
    for (const bool something_stood : {false, true}) {
        SCOPED_TRACE(something_stood ? "old files at the names" : "nothing at the names");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        if (something_stood) {
            write_bytes(work.file(base + "_b0_0.raw"), text_bytes("old"));
            write_bytes(work.file(base + "_b0_1.raw"), text_bytes("old"));
        }
        const run_result result = run_bresk({"in.bresk", base}, {work.path()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_bytes(work.file(base + "_b0_0.raw")), text_bytes("zero"));
        EXPECT_TRUE(same_bytes(read_bytes(work.file(base + "_b0_1.raw")), asset_like_bytes(5000, 3)));
        EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", base + "_b0_0.raw", base + "_b0_1.raw"}));
    }
}

#ifndef _WIN32

// Killed (SIGKILL) at moments spread over its run, on one thread and on
// all, while it writes new files and replaces old ones: every file at an
// entry's name is whole, the new entry or the old file.
TEST(Kill, AKillLeavesOnlyWholeFilesAtEntriesNames)
{
    std::vector<entry_plan> plan;
    std::vector<byte_vector> contents;
    for (int i = 0; i < 24; ++i) {
        contents.push_back(asset_like_bytes(i % 3 == 0 ? (3 << 20) : 200000, static_cast<unsigned>(i), 0.4));
        plan.push_back(i % 2 == 0 ? zlib_entry(contents.back()) : stored_entry(contents.back()));
    }
    const byte_vector archive = build_archive(archive_of(std::move(plan))).data;
    std::mt19937 random(20261218);
    for (const int processors : {1, 0}) {
        for (int kill_number = 0; kill_number < 6; ++kill_number) {
            const auto delay_us = std::uniform_int_distribution<int>(1000, 60000)(random);
            SCOPED_TRACE((processors == 1 ? "one processor, killed after " : "all processors, killed after ") +
                         std::to_string(delay_us) + " us");
            scratch_directory work;
            write_bytes(work.file("in.bresk"), archive);
            // Every third name holds an old file, to be replaced.
            for (int i = 0; i < 24; i += 3)
                write_bytes(work.file(output_name(i)), text_bytes("old " + std::to_string(i)));
            run_options options{work.path()};
            options.processors = processors;
            options.while_running = [&](int child) {
                usleep(static_cast<useconds_t>(delay_us));
                kill(child, SIGKILL);
            };
            run_bresk({"in.bresk", "out"}, options);
            for (int i = 0; i < 24; ++i) {
                const std::string name = work.file(output_name(i));
                if (!fs::exists(name)) {
                    EXPECT_NE(i % 3, 0) << output_name(i) << ": the old file is gone";
                    continue;
                }
                const byte_vector now = read_bytes(name);
                const bool whole = now == contents[static_cast<std::size_t>(i)];
                const bool old = i % 3 == 0 && now == text_bytes("old " + std::to_string(i));
                EXPECT_TRUE(whole || old) << output_name(i) << " holds " << now.size() << " bytes";
            }
        }
    }
}

// A later run into the same names removes what a killed run left at hidden
// names beside them: the names of runs whose lock file nobody holds, and
// only beside its own output names, and such a run's lock file once none of
// its names is left. The names of a run whose lock is held (here by this
// test), of one without a lock file, and beside another name stay.
TEST(Kill, ALaterRunRemovesWhatAKilledRunLeftBesideItsNames)
{
    const std::string ended = "00000000000000e1";        // its names all beside the run's own
    const std::string ended_too = "00000000000000e2";    // one of its names beside another
    const std::string running = "00000000000000a1";      // its lock held by this test
    const std::string no_lock = "00000000000000c1";      // no lock file: nothing proves it ended
    const auto beside = [](const std::string& name, const std::string& token) {
        return hidden_name_beside(name, token, 0);
    };
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("zero")),
                                                          zlib_entry(text_bytes("one"))}))
                                    .data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    for (const std::string& token : {ended, ended_too, running})
        write_bytes(lock_file_name(work.path() + "/", token), {});
    const int held = open(lock_file_name(work.path() + "/", running).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> left{beside(output_name(0), ended), beside(output_name(1), ended),
                                        beside(output_name(1), ended_too)};
    const std::vector<std::string> kept{beside(output_name(1), running), beside(output_name(0), no_lock),
                                        beside(output_name(2), ended_too), beside("other.raw", ended_too),
                                        lock_file_name("", ended_too), lock_file_name("", running)};
    for (const std::string& name : left)
        write_bytes(work.file(name), text_bytes("cut"));
    for (const std::string& name : kept)
        write_bytes(work.file(name), text_bytes("kept"));
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    close(held);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> expected{"in.bresk", output_name(0), output_name(1)};
    expected.insert(expected.end(), kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(work.list(), expected);
    EXPECT_EQ(read_bytes(work.file(output_name(1))), text_bytes("one"));
}

// A run that holds replacements waiting at hidden names keeps them while a
// second run starts in the same folder, even from another PID namespace
// (where the system lets this test make one), in which the first run's
// process number means nothing; once the first run is killed, a third run
// removes what it left and leaves no lock file behind.
TEST(Kill, ALiveRunKeepsItsHiddenFilesWhateverRunsBesideIt)
{
    if (available_processors() < 2)
        GTEST_SKIP() << "the entries after a waiting one run ahead only on a second processor";
    constexpr int entries = 7;
    std::vector<entry_plan> plan{stored_entry(text_bytes("zero"))};
    for (int i = 1; i < entries; ++i)
        plan.push_back(zlib_entry(text_bytes("new " + std::to_string(i))));
    const byte_vector archive = build_archive(archive_of(std::move(plan))).data;
    // The second run has the same names, and its first entry is refused
    // before anything is written: it looks at the folder, and ends.
    std::vector<entry_plan> refused_plan{raw_entry(text_bytes("x"), 1, -5)};
    for (int i = 1; i < entries; ++i)
        refused_plan.push_back(stored_entry(text_bytes("second " + std::to_string(i))));
    const byte_vector refused = build_archive(archive_of(std::move(refused_plan))).data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    write_bytes(work.file("refused.bresk"), refused);
    for (int i = 1; i < entries; ++i)
        write_bytes(work.file(output_name(i)), text_bytes("old " + std::to_string(i)));
    // The first entry waits on a FIFO that nobody reads; the others run
    // ahead and wait, whole, at hidden names for their turn.
    make_fifo(work.file(output_name(0)));
    const auto hidden_count = [&] {
        int count = 0;
        for (const std::string& name : work.list()) {
            std::string beside;
            std::string token;
            count += take_hidden_name_apart(name, beside, token) ? 1 : 0;
        }
        return count;
    };
    std::vector<std::string> second = built_program_command(BRESK_PROGRAM);
    const std::vector<std::string> in_new_namespace{"unshare", "--pid", "--fork", "--mount-proc"};
    std::vector<std::string> probe = in_new_namespace;
    probe.push_back("true");
    const bool namespaced = run_program(probe).exit_status == 0;
    if (namespaced)
        second.insert(second.begin(), in_new_namespace.begin(), in_new_namespace.end());
    second.insert(second.end(), {"refused.bresk", "out"});
    SCOPED_TRACE(namespaced ? "the second run in a PID namespace of its own" : "the second run beside the first");

    bool waiting_seen = false;
    int kept_through_second = 0;
    run_result beside_it;
    run_options options{work.path()};
    options.while_running = [&](int child) {
        waiting_seen = wait_until([&] { return hidden_count() == entries - 1; }, 20);
        beside_it = run_program(second, {work.path()});
        kept_through_second = hidden_count();
        kill(child, SIGKILL);
    };
    const run_result first = run_bresk({"in.bresk", "out"}, options);
    EXPECT_EQ(first.term_signal, SIGKILL);
    ASSERT_TRUE(waiting_seen) << hidden_count() << " hidden files";
    EXPECT_EQ(beside_it.exit_status, 2) << beside_it.err;
    EXPECT_EQ(kept_through_second, entries - 1);

    fs::remove(work.file(output_name(0)));
    const run_result third = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(third.exit_status, 0) << third.err;
    std::vector<std::string> expected{"in.bresk", "refused.bresk"};
    for (int i = 0; i < entries; ++i)
        expected.push_back(output_name(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(work.list(), expected);
    for (int i = 1; i < entries; ++i)
        EXPECT_EQ(read_bytes(work.file(output_name(i))), text_bytes("new " + std::to_string(i)));
}

// The report is written out when the walk ends: a run killed while it
// extracts (here blocked opening a FIFO in the second output's place)
// leaves the whole report behind.
TEST(Kill, TheReportSurvivesARunKilledDuringExtraction)
{
    const byte_vector archive = build_archive(archive_of(
        {stored_entry(text_bytes("first")), stored_entry(text_bytes("second")), stored_entry(text_bytes("third"))}))
                                    .data;
    const std::string report = walk(archive).report;
    scratch_directory work;
    scratch_directory capture;
    write_bytes(work.file("in.bresk"), archive);
    make_fifo(work.file("out_b0_1.raw"));
    run_options options{work.path()};
    options.stdout_path = capture.file("report.txt");
    bool report_seen = false;
    options.while_running = [&](int child) {
        report_seen = wait_until([&] { return fs::exists(options.stdout_path) && read_bytes(options.stdout_path).size() >= report.size(); }, 10);
        kill(child, SIGKILL);
    };
    const run_result result = run_bresk({"in.bresk", "out"}, options);
    EXPECT_TRUE(report_seen);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, SIGKILL);
    EXPECT_EQ(read_bytes(options.stdout_path), text_bytes(report));
}

#endif
