// Names the program is given: output names past the classic path limit of
// Windows, and names in any language for the archive, its folder and its
// output.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// Output names past the classic 260-character limit of Windows work: the
// program turns them into their long form there.
TEST(Names, OutputNamesPastTheClassicPathLimit)
{
    scratch_directory work;
    write_bytes(work.file("in.bresk"),
                build_archive(archive_of({stored_entry(text_bytes("first")), zlib_entry(text_bytes("second"))})).data);
    std::string deep;
    for (int level = 0; level < 5; ++level)
        deep += std::string(60, static_cast<char>('a' + level)) + "/";
    fs::create_directories(fs::u8path(work.file(deep)));
    const run_result result = run_bresk({"in.bresk", deep + "out"}, {work.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_GT((deep + "out_b0_0.raw").size(), 300u);
    EXPECT_EQ(read_bytes(work.file(deep + "out_b0_0.raw")), text_bytes("first"));
    EXPECT_EQ(read_bytes(work.file(deep + "out_b0_1.raw")), text_bytes("second"));
    // Run again: both names now stand, and are replaced.
    EXPECT_EQ(run_bresk({"in.bresk", deep + "out"}, {work.path()}).exit_status, 0);
    EXPECT_EQ(read_bytes(work.file(deep + "out_b0_1.raw")), text_bytes("second"));
}

// Names in any language for the archive, its folder and the output name.
// On Windows these reach the program only as UTF-16.
TEST(Names, NamesInAnyLanguage)
{
    const byte_vector archive =
        build_archive(archive_of({stored_entry(text_bytes("eins")), zlib_entry(text_bytes("zwei"))})).data;
    struct row {
        std::string folder;
        std::string archive_name;
        std::string output_folder;
        std::string output_name;
    };
    const row rows[] = {
        {"Spielstände/Юрий", "Спасённое.bresk", "数据", "Юрий"},
        {"", "データ.bresk", "", "Юрий"},
        {"文件夹", "in.bresk", "Ausgabe Ä", "数据"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.archive_name);
        scratch_directory work;
        const std::string archive_path = r.folder.empty() ? r.archive_name : r.folder + "/" + r.archive_name;
        const std::string base = r.output_folder.empty() ? r.output_name : r.output_folder + "/" + r.output_name;
        if (!r.folder.empty())
            fs::create_directories(fs::u8path(work.file(r.folder)));
        if (!r.output_folder.empty())
            fs::create_directories(fs::u8path(work.file(r.output_folder)));
        write_bytes(work.file(archive_path), archive);
        const run_result result = run_bresk({archive_path, base}, {work.path()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, walk(archive).report);
        EXPECT_EQ(read_bytes(work.file(base + "_b0_0.raw")), text_bytes("eins"));
        EXPECT_EQ(read_bytes(work.file(base + "_b0_1.raw")), text_bytes("zwei"));

        // Messages name such files as they were given.
        const std::string missing = archive_path + ".fehlt";
        const run_result failed = run_bresk({missing}, {work.path()});
        EXPECT_EQ(failed.exit_status, 3);
        EXPECT_EQ(failed.err, "bresk: " + missing + ": cannot open the archive: No such file or directory\n");
    }
}
