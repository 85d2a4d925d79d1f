// What a run killed outright leaves: the whole report, written out when the
// walk ends; at an entry's own name only a whole file, new or the one that
// stood there; and what it left at hidden names beside them, which a later
// run into the same names removes.
#include "test_support.h"

#include "output_file.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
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
            unsigned long process = 0;
            EXPECT_TRUE(take_hidden_name_apart(other, beside, process)) << other;
            EXPECT_EQ(beside, "x.raw");
            EXPECT_EQ(process, this_process());
        }
        written_file written = output.close();
        std::string aside;
        written.put_in_place(aside);
        if (!aside.empty())
            remove_file(aside);
        EXPECT_TRUE(same_bytes(read_bytes(name), content));
        EXPECT_EQ(work.list(), std::vector<std::string>{"x.raw"});
    }
}

TEST(Kill, HiddenNamesAreTakenApartExactly)
{
    std::string name;
    unsigned long process = 0;
    EXPECT_EQ(hidden_name_beside("out/game_b0_1.raw", 4321, 7), "out/.game_b0_1.raw.bresk-4321-7");
    EXPECT_TRUE(take_hidden_name_apart(".game_b0_1.raw.bresk-4321-7", name, process));
    EXPECT_EQ(name, "game_b0_1.raw");
    EXPECT_EQ(process, 4321u);
    // A name with the mark inside it is taken apart at its last one.
    EXPECT_TRUE(take_hidden_name_apart("..x.bresk-1-2.bresk-33-0", name, process));
    EXPECT_EQ(name, ".x.bresk-1-2");
    EXPECT_EQ(process, 33u);
    for (const char* other : {"game_b0_1.raw", ".game_b0_1.raw", ".game.bresk-12", ".game.bresk--3",
                              ".game.bresk-12-", ".bresk-12-3", "game.bresk-12-3", ".g.bresk-123456789012-3"}) {
        EXPECT_FALSE(take_hidden_name_apart(other, name, process)) << other;
    }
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
// names beside them: those of processes that have ended, and only beside
// its own output names; a file that a running process may still be
// writing, and one beside another name, stay.
TEST(Kill, ALaterRunRemovesWhatAKilledRunLeftBesideItsNames)
{
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const auto beside = [](const std::string& name, unsigned long process) {
        return hidden_name_beside(name, process, 0);
    };
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("zero")),
                                                          zlib_entry(text_bytes("one"))}))
                                    .data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    const std::vector<std::string> left{beside(output_name(0), static_cast<unsigned long>(ended)),
                                        beside(output_name(1), static_cast<unsigned long>(ended))};
    const std::vector<std::string> kept{beside(output_name(1), this_process()),
                                        beside(output_name(2), static_cast<unsigned long>(ended)),
                                        beside("other.raw", static_cast<unsigned long>(ended))};
    for (const std::string& name : left)
        write_bytes(work.file(name), text_bytes("cut"));
    for (const std::string& name : kept)
        write_bytes(work.file(name), text_bytes("kept"));
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> expected{"in.bresk", output_name(0), output_name(1)};
    expected.insert(expected.end(), kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(work.list(), expected);
    EXPECT_EQ(read_bytes(work.file(output_name(1))), text_bytes("one"));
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
