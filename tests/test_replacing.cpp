// What stands at an output name: the archive itself, by its own name or
// through a link, is never overwritten, and a name whose identity cannot be
// read is refused; anything else is replaced only by a whole new file.
#include "test_support.h"

#include "bresk_error.h"
#include "output_file.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char not_overwritten[] = ": is the archive being unpacked; not overwritten\n";

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// An output name that reaches the archive, by its own name or through a link,
// ends the run before that file is touched: status 3, one line, the archive
// as it was, the files before it kept and none after it.
TEST(Replacing, TheArchiveIsNeverOverwritten)
{
    const byte_vector big = asset_like_bytes(300000, 3, 0.2);
    const byte_vector archive = build_archive(archive_of(
        {stored_entry(text_bytes("first")), stored_entry(big), zlib_entry(big), stored_entry(text_bytes("last"))}))
                                    .data;
    struct row {
        const char* what;
        std::string archive_name;                                    // written with the archive's bytes
        std::function<void(const scratch_directory&)> arrange;       // links made before the run
        std::string archive_argument;
        std::string refused;                                         // the output name refused
        std::vector<std::string> files;                              // what the folder holds after
    };
#ifndef _WIN32
    const auto link = [](const std::string& name, const std::string& target, bool symbolic) {
        return [=](const scratch_directory& work) {
            if (symbolic)
                fs::create_symlink(target, work.file(name));
            else
                fs::create_hard_link(work.file(target), work.file(name));
        };
    };
#endif
    const auto nothing = [](const scratch_directory&) {};
    const std::vector<row> rows = {
        {"the archive under the first output's name", "out_b0_0.raw", nothing, "out_b0_0.raw", "out_b0_0.raw",
         {"out_b0_0.raw"}},
#ifdef _WIN32
        {"a name that differs from the archive's in case only", "OUT_B0_1.RAW", nothing, "OUT_B0_1.RAW", "out_b0_1.raw",
         {"OUT_B0_1.RAW", "out_b0_0.raw"}},
#else
        {"a hard link to the archive in the second output's place", "in.bresk", link("out_b0_1.raw", "in.bresk", false),
         "in.bresk", "out_b0_1.raw", {"in.bresk", "out_b0_0.raw", "out_b0_1.raw"}},
        {"a symbolic link to the archive in the second output's place", "in.bresk",
         link("out_b0_1.raw", "in.bresk", true), "in.bresk", "out_b0_1.raw", {"in.bresk", "out_b0_0.raw", "out_b0_1.raw"}},
        {"the archive named through a symbolic link, its file in the last output's place", "out_b0_3.raw",
         link("in.bresk", "out_b0_3.raw", true), "in.bresk", "out_b0_3.raw",
         {"in.bresk", "out_b0_0.raw", "out_b0_1.raw", "out_b0_2.raw", "out_b0_3.raw"}},
#endif
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file(r.archive_name), archive);
        r.arrange(work);
        const run_result result = run_bresk({r.archive_argument, "out"}, {work.path()});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.err, "bresk: " + r.refused + not_overwritten);
        EXPECT_EQ(result.out, walk(archive).report);
        EXPECT_EQ(read_bytes(work.file(r.archive_name)), archive);
        EXPECT_EQ(work.list(), sorted(r.files));
        if (r.refused != "out_b0_0.raw") {
            EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
        }
        if (r.refused == "out_b0_3.raw") {
            EXPECT_EQ(read_bytes(work.file("out_b0_1.raw")), big);
            EXPECT_EQ(read_bytes(work.file("out_b0_2.raw")), big);
        }
    }
}

// What stood at an output name is never lost: a file, a symbolic link or a
// hard link there is replaced by a whole new file once its entry is
// complete, and stays as it was when the entry fails. The link's target and
// the other names of a hard link keep their content, and no temporary file
// is left behind.
TEST(Replacing, WhatStandsAtAnOutputNameIsReplacedOnlyByAWholeNewFile)
{
    const byte_vector big = asset_like_bytes(200000, 5, 0.3);
    struct row {
        const char* what;
        bool entry_fails;  // under a file size limit below the entry's size
        std::function<void(const scratch_directory&)> prepare;
        std::function<void(const scratch_directory&)> check;
    };
    const auto precious = text_bytes("precious");
    const row rows[] = {
        {"a symbolic link, the entry fails", true,
         [&](const scratch_directory& work) {
             write_bytes(work.file("keep.txt"), precious);
             fs::create_symlink("keep.txt", work.file("out_b0_1.raw"));
         },
         [&](const scratch_directory& work) {
             EXPECT_TRUE(fs::is_symlink(work.file("out_b0_1.raw")));
             EXPECT_EQ(read_bytes(work.file("keep.txt")), precious);
         }},
        {"a symbolic link, the entry succeeds", false,
         [&](const scratch_directory& work) {
             write_bytes(work.file("keep.txt"), precious);
             fs::create_symlink("keep.txt", work.file("out_b0_1.raw"));
         },
         [&](const scratch_directory& work) {
             EXPECT_FALSE(fs::is_symlink(work.file("out_b0_1.raw")));
             EXPECT_TRUE(read_bytes(work.file("out_b0_1.raw")) == big);
             EXPECT_EQ(read_bytes(work.file("keep.txt")), precious);
         }},
        {"a link to nothing", false,
         [&](const scratch_directory& work) { fs::create_symlink("nowhere/at/all", work.file("out_b0_1.raw")); },
         [&](const scratch_directory& work) {
             EXPECT_FALSE(fs::is_symlink(work.file("out_b0_1.raw")));
             EXPECT_TRUE(read_bytes(work.file("out_b0_1.raw")) == big);
         }},
        {"a hard link", false,
         [&](const scratch_directory& work) {
             write_bytes(work.file("keep.txt"), precious);
             fs::create_hard_link(work.file("keep.txt"), work.file("out_b0_1.raw"));
         },
         [&](const scratch_directory& work) {
             EXPECT_TRUE(read_bytes(work.file("out_b0_1.raw")) == big);
             EXPECT_EQ(read_bytes(work.file("keep.txt")), precious);
         }},
        {"two output names linked to one file", false,
         [&](const scratch_directory& work) {
             write_bytes(work.file("keep.txt"), precious);
             fs::create_hard_link(work.file("keep.txt"), work.file("out_b0_0.raw"));
             fs::create_hard_link(work.file("keep.txt"), work.file("out_b0_1.raw"));
         },
         [&](const scratch_directory& work) {
             EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
             EXPECT_TRUE(read_bytes(work.file("out_b0_1.raw")) == big);
             EXPECT_EQ(read_bytes(work.file("keep.txt")), precious);
         }},
        {"an earlier file, the entry fails", true,
         [&](const scratch_directory& work) { write_bytes(work.file("out_b0_1.raw"), precious); },
         [&](const scratch_directory& work) { EXPECT_EQ(read_bytes(work.file("out_b0_1.raw")), precious); }},
        {"an earlier file, the entry succeeds", false,
         [&](const scratch_directory& work) { write_bytes(work.file("out_b0_1.raw"), precious); },
         [&](const scratch_directory& work) { EXPECT_TRUE(read_bytes(work.file("out_b0_1.raw")) == big); }},
    };
    const byte_vector archive =
        build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(big), zlib_entry(text_bytes("last"))}))
            .data;
    for (const row& r : rows) {
#ifdef _WIN32
        // Symbolic links need rights a test cannot count on there.
        if (std::string(r.what).find("link to nothing") != std::string::npos ||
            std::string(r.what).find("symbolic") != std::string::npos)
            continue;
#endif
        for (const int processors : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (processors == 1 ? ", one processor" : ""));
            scratch_directory work;
            write_bytes(work.file("in.bresk"), archive);
            r.prepare(work);
            const std::vector<std::string> before = work.list();
            run_options options{work.path()};
            options.processors = processors;
#ifndef _WIN32
            if (r.entry_fails)
                options.file_size_limit = 100000;
#else
            if (r.entry_fails)
                continue;  // needs a file size limit for the child, which Windows does not have
#endif
            const run_result result = run_bresk({"in.bresk", "out"}, options);
            if (r.entry_fails) {
                EXPECT_EQ(result.exit_status, 5);
                EXPECT_EQ(result.err, "bresk: out_b0_1.raw: cannot write the file: File too large\n");
            } else {
                EXPECT_EQ(result.exit_status, 0) << result.err;
                EXPECT_EQ(read_bytes(work.file("out_b0_2.raw")), text_bytes("last"));
            }
            EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
            r.check(work);
            // No temporary file is left, and nothing else appeared.
            std::vector<std::string> expected = before;
            for (const char* name : {"out_b0_0.raw", "out_b0_1.raw", "out_b0_2.raw"})
                if ((!r.entry_fails || name[7] == '0') && std::find(expected.begin(), expected.end(), name) == expected.end())
                    expected.push_back(name);
            EXPECT_EQ(work.list(), sorted(expected));
        }
    }
}

// A name that the folder's listing showed free is not looked at again when
// its entry begins: what comes to stand there after the listing is met when
// the new file takes the name, and judged as it would have been at the
// start. A file or a link is replaced only once the entry is in place, the
// archive (by another name or through a link) is never overwritten, and a
// folder or a FIFO refuses the entry; each leaves what came as it was.
TEST(Replacing, WhatComesToStandAfterTheListingIsJudgedWhenTheFileTakesItsName)
{
    struct row {
        const char* what;
        std::function<void(const scratch_directory&)> arrive;
        const char* refused;  // the cause, or null where the new file takes the name
    };
    const auto precious = text_bytes("precious");
    const std::vector<row> rows = {
        {"a file", [&](const scratch_directory& work) { write_bytes(work.file("out.raw"), precious); }, nullptr},
#ifndef _WIN32
        {"a hard link to the archive",
         [](const scratch_directory& work) { fs::create_hard_link(work.file("in.bresk"), work.file("out.raw")); },
         "is the archive being unpacked; not overwritten"},
        {"a symbolic link to the archive",
         [](const scratch_directory& work) { fs::create_symlink("in.bresk", work.file("out.raw")); },
         "is the archive being unpacked; not overwritten"},
        {"a FIFO", [](const scratch_directory& work) { make_fifo(work.file("out.raw")); },
         "cannot create the file: File exists"},
#endif
        {"a folder", [](const scratch_directory& work) { fs::create_directory(work.file("out.raw")); },
         "cannot create the file: Is a directory"},
    };
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("entry"))})).data;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        const file_identity archive_identity = identity_at(work.file("in.bresk"));
        const auto fresh = text_bytes("fresh");
        try {
            output_file output(work.file("out.raw"), archive_identity, {}, true);
            r.arrive(work);
            output.write(fresh.data(), fresh.size());
            written_file written = output.close();
            if (r.refused != nullptr)
                ADD_FAILURE() << "the new file was given the name";
            if (fs::is_regular_file(fs::symlink_status(work.file("out.raw")))) {
                EXPECT_EQ(read_bytes(work.file("out.raw")), precious) << "replaced before its turn";
            }
            std::string aside;
            written.put_in_place(aside);
            if (!aside.empty())
                remove_file(aside);
            EXPECT_EQ(read_bytes(work.file("out.raw")), fresh);
        } catch (const bresk_error& error) {
            ASSERT_NE(r.refused, nullptr) << error.cause();
            EXPECT_EQ(error.exit_status(), 3);
            EXPECT_EQ(error.cause(), r.refused);
        }
        // What a run does at its end.
        release_hidden_name_claims();
        EXPECT_EQ(read_bytes(work.file("in.bresk")), archive);
        const std::vector<std::string> expected{"in.bresk", "out.raw"};
        EXPECT_EQ(work.list(), expected);
    }
}

#ifndef _WIN32

// An existing name whose identity cannot be read (here a link whose target
// has a name too long for any file) is refused rather than replaced on a
// guess: status 3, the system's cause in the line, the link as it was.
TEST(Replacing, AnOutputWhoseIdentityCannotBeReadIsRefused)
{
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("first")),
                                                          stored_entry(text_bytes("second"))}))
                                    .data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    const std::string target(300, 'n');
    fs::create_symlink(target, work.file("out_b0_1.raw"));
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.err,
              "bresk: out_b0_1.raw: cannot tell whether it is the archive being unpacked: File name too long\n");
    EXPECT_EQ(fs::read_symlink(work.file("out_b0_1.raw")).string(), target);
    EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", "out_b0_0.raw", "out_b0_1.raw"}));
}

#endif
