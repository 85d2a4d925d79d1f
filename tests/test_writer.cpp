// The archive writer: a reader takes an entry whose two sizes are equal as
// stored, so a zlib stream goes in only where it is strictly shorter than its
// content. Checked for the tests' writer and for `make_archive pack`, each
// archive unpacked by the real program.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#ifndef BRESK_MAKE_ARCHIVE
#error "BRESK_MAKE_ARCHIVE (the path of make_archive) must be defined by the build"
#endif

namespace {

// A few letters with back references among them, 4 to 63 bytes: streams of
// such contents come out a few bytes either side of the content's length,
// which is where the writer has to choose.
byte_vector short_content(std::uint32_t seed)
{
    seeded_numbers numbers(seed);
    const std::size_t size = 4 + numbers.next() % 60;
    const std::uint32_t letters = 2 + numbers.next() % 40;
    byte_vector content;
    while (content.size() < size) {
        if (content.size() > 2 && numbers.next() % 3 == 0) {
            const std::size_t back = 1 + numbers.next() % content.size();
            for (std::uint32_t run = 3 + numbers.next() % 6; run > 0 && content.size() < size; --run)
                content.push_back(content[content.size() - back]);
        } else {
            content.push_back(static_cast<unsigned char>(numbers.next() % letters * 5));
        }
    }
    return content;
}

struct packed_case {
    byte_vector content;
    int level;
};

// The stream's length at the case's level less the content's.
long difference_of(const packed_case& c)
{
    return static_cast<long>(zlib_compress(c.content, c.level).size()) - static_cast<long>(c.content.size());
}

// For each level 1 to 9 the first short contents whose stream is one byte
// shorter, exactly as long and one byte longer than the content (level 0
// never: its stored blocks add 11 bytes), then a few far from the edge.
std::vector<packed_case> writer_cases()
{
    std::vector<packed_case> cases;
    for (int level = 1; level <= 9; ++level) {
        bool have[3] = {false, false, false};
        for (std::uint32_t seed = 0; seed < 2000 && !(have[0] && have[1] && have[2]); ++seed) {
            const packed_case c{short_content(seed), level};
            const long difference = difference_of(c);
            if (difference >= -1 && difference <= 1 && !have[difference + 1]) {
                have[difference + 1] = true;
                cases.push_back(c);
            }
        }
    }
    const unsigned char repeats_then_counts[] = {'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a',
                                                 'b', 'a', 'b', 0,   1,   2,   3,   4};
    cases.push_back({byte_vector(std::begin(repeats_then_counts), std::end(repeats_then_counts)), 6});
    cases.push_back({{}, 6});
    cases.push_back({asset_like_bytes(4000, 3), 9});
    cases.push_back({asset_like_bytes(700, 4, 1.0), 1});
    return cases;
}

std::string output_name(const std::string& base, std::size_t index)
{
    return base + "_b" + std::to_string(index / 100) + "_" + std::to_string(index % 100) + ".raw";
}

// Unpacks `archive_name` in `directory` as `base` and compares every file with its content.
void expect_unpacked(const scratch_directory& directory, const std::string& archive_name,
                     const std::string& base, const std::vector<packed_case>& cases)
{
    const run_result result = run_bresk({archive_name, base}, {directory.path()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = output_name(base, i);
        EXPECT_TRUE(same_bytes(read_bytes(directory.file(name)), cases[i].content))
            << name << ", level " << cases[i].level << ", stream minus content " << difference_of(cases[i]);
    }
}

run_result run_make_archive(const std::vector<std::string>& arguments, const run_options& options)
{
    return run_built_program(BRESK_MAKE_ARCHIVE, arguments, options);
}

// The files of `cases` and their list, as make_archive pack reads them.
void write_pack_inputs(const scratch_directory& directory, const std::vector<packed_case>& cases)
{
    std::string list;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "in" + std::to_string(i) + ".bin";
        write_bytes(directory.file(name), cases[i].content);
        list += name + "\n";
    }
    write_bytes(directory.file("list.txt"), text_bytes(list));
}

}  // namespace

TEST(Writer, AStreamNotShorterThanItsContentIsStoredAsIs)
{
    const std::vector<packed_case> cases = writer_cases();
    int shorter = 0, as_long = 0, longer = 0;
    std::vector<entry_plan> entries;
    for (const packed_case& c : cases) {
        const long difference = difference_of(c);
        shorter += difference == -1;
        as_long += difference == 0;
        longer += difference == 1;

        const entry_plan entry = zlib_entry(c.content, c.level);
        const auto content_size = static_cast<std::int32_t>(c.content.size());
        const byte_vector stream = zlib_compress(c.content, c.level);
        const byte_vector& expected = difference < 0 ? stream : c.content;
        EXPECT_TRUE(same_bytes(entry.stored, expected)) << "level " << c.level << ", stream minus content " << difference;
        EXPECT_EQ(entry.compressed_size, static_cast<std::int32_t>(expected.size()));
        EXPECT_EQ(entry.original_size, content_size);
        entries.push_back(entry);
    }
    ASSERT_GT(shorter, 0) << "no content whose stream is one byte shorter";
    ASSERT_GT(as_long, 0) << "no content whose stream is exactly as long";
    ASSERT_GT(longer, 0) << "no content whose stream is one byte longer";

    scratch_directory directory;
    write_bytes(directory.file("in.bresk"), build_archive(archive_of(std::move(entries))).data);
    expect_unpacked(directory, "in.bresk", "out", cases);
}

// Pack at every level, with --store and without an option: each archive is
// the one the tests' writer makes of the same files, and unpacks to them.
TEST(Writer, MakeArchivePackRoundTripsAtEveryLevel)
{
    const std::vector<packed_case> cases = writer_cases();
    scratch_directory directory;
    write_pack_inputs(directory, cases);

    std::vector<std::vector<std::string>> option_sets;
    for (int level = 0; level <= 9; ++level)
        option_sets.push_back({"--level", std::to_string(level)});
    option_sets.push_back({"--store"});
    option_sets.push_back({});

    for (std::size_t k = 0; k < option_sets.size(); ++k) {
        const std::vector<std::string>& options = option_sets[k];
        const bool store = options.size() == 1;
        const int level = options.size() == 2 ? std::stoi(options[1]) : 6;
        const std::string label = options.empty() ? "no option" : options.back();
        SCOPED_TRACE(label);

        const std::string archive_name = "packed" + std::to_string(k) + ".bresk";
        std::vector<std::string> arguments{"pack"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(archive_name);
        arguments.push_back("list.txt");
        const run_result packed = run_make_archive(arguments, {directory.path()});
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(packed.err, "");

        std::vector<entry_plan> entries;
        for (const packed_case& c : cases)
            entries.push_back(store ? stored_entry(c.content) : zlib_entry(c.content, level));
        EXPECT_TRUE(same_bytes(read_bytes(directory.file(archive_name)),
                               build_archive(archive_of(std::move(entries))).data));
        expect_unpacked(directory, archive_name, "out" + std::to_string(k), cases);
    }
}

TEST(Writer, MakeArchiveRefusesALevelOutside0To9)
{
    scratch_directory directory;
    write_pack_inputs(directory, {{text_bytes("some content"), 6}});

    const std::vector<std::vector<std::string>> bad_arguments = {
        {"pack", "--level", "abc", "out.bresk", "list.txt"},
        {"pack", "--level", "12", "out.bresk", "list.txt"},
        {"pack", "--level", "10", "out.bresk", "list.txt"},
        {"pack", "--level", "-1", "out.bresk", "list.txt"},
        {"pack", "--level", "5x", "out.bresk", "list.txt"},
        {"pack", "--level", "+5", "out.bresk", "list.txt"},
        {"pack", "--level", " 5", "out.bresk", "list.txt"},
        {"pack", "--level", "1.5", "out.bresk", "list.txt"},
        {"pack", "--level", "", "out.bresk", "list.txt"},
        {"pack", "--level", "out.bresk", "list.txt"},  // the value left out
        {"pack", "--level"},
    };
    for (const std::vector<std::string>& arguments : bad_arguments) {
        std::string shown;
        for (const std::string& argument : arguments)
            shown += " '" + argument + "'";
        SCOPED_TRACE(shown);
        const run_result result = run_make_archive(arguments, {directory.path()});
        EXPECT_EQ(result.exit_status, 2) << result.err;
        EXPECT_NE(result.err.find("--level"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("0 to 9"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("usage"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(directory.file("out.bresk")));
    }
}
