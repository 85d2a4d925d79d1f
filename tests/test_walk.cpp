// Walking the chain of blocks: how many entries each block is read with, the
// report around failures, and the ends of walks that must not go on.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Contents are numbered from "entry 0" afresh on each call, so every block that chain() builds
// holds the same texts. The tests rely on this: entry k of a block must read "entry k", whichever
// block it is in.
std::vector<entry_plan> small_entries(int count)
{
    std::vector<entry_plan> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(stored_entry(text_bytes("entry " + std::to_string(i))));
    return entries;
}

// A chain of `blocks` blocks; `entries[b]` entries are laid into block b.
archive_plan chain(std::initializer_list<int> entries_per_block, std::int32_t total_count)
{
    archive_plan plan;
    // The count in the file header is set apart from the entries laid out, so a test can claim
    // fewer than there are (5 laid out, 3 counted) or a negative number.
    plan.total_count = total_count;
    for (int entries : entries_per_block) {
        block_plan block;
        // Taken before the push, so the first block gets index 0 and the indices follow the order
        // of the chain.
        block.block_index = static_cast<std::int32_t>(plan.blocks.size());
        block.entries = small_entries(entries);
        plan.blocks.push_back(block);
    }
    return plan;
}

// The lines a block header without entries is reported with.
std::string empty_block_lines(std::int32_t index, std::uint64_t next, std::uint64_t data)
{
    // The text comes to about 160 characters at its longest, so snprintf does not cut it. Its
    // header end is fixed at zero and fits only blocks whose plan leaves that field at zero.
    char text[256];
    std::snprintf(text, sizeof text,
                  "Block Index %d\nnext block: 0x%016" PRIX64 "\ndata block: 0x%016" PRIX64
                  "\nheader end: 00000000\nlonglong=8\nbresk_block_header=24\nbresk_data_header=34\n",
                  index, next, data);
    return text;
}

// Lets an assertion message be built whether or not the walk failed: the error is read only when
// there is one.
std::string cause_of(const walk_result& result)
{
    return result.error ? result.error->cause() : std::string("(no error)");
}

}  // namespace

TEST(Walk, TotalCountCapsEveryBlockAtOneHundred)
{
    struct row {
        const char* name;
        archive_plan plan;
        std::vector<std::int32_t> counts;
    };
    // The expected counts follow from taking at most 100 from what is left of the total at each
    // block. 250 gives 100, then 100 of the remaining 150, then 50; 150 over one block gives 100,
    // and the chain ends with 50 never read.
    const row rows[] = {
        {"nothing counted still reads the chain", chain({0, 0}, 0), {0, 0}},
        {"250 over three blocks", chain({100, 100, 50}, 250), {100, 100, 50}},
        {"150 over one block reads only 100", chain({150}, 150), {100}},
        {"50 over three blocks leaves two empty", chain({50, 0, 0}, 50), {50, 0, 0}},
        {"a count below the entries laid out", chain({5}, 3), {3}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const byte_vector archive = build_archive(r.plan).data;
        const walk_result result = walk(archive);
        ASSERT_TRUE(result.archive) << cause_of(result);
        std::vector<std::int32_t> counts;
        for (const auto& block : result.archive->blocks()) {
            counts.push_back(block->count());
            EXPECT_EQ(block->entries().size(), static_cast<std::size_t>(block->count()));
            // An assertion that stops the test, unlike the check before it, because the loop below
            // indexes the extents up to the block's count.
            ASSERT_EQ(block->extents().size(), static_cast<std::size_t>(block->count()));
            for (std::int32_t k = 0; k < block->count(); ++k) {
                const byte_vector expected = text_bytes("entry " + std::to_string(k));
                EXPECT_EQ(stored_bytes_of(archive, block->extents()[static_cast<std::size_t>(k)]), expected);
            }
        }
        EXPECT_EQ(counts, r.counts);
        std::size_t entries = 0;
        for (std::int32_t count : r.counts)
            entries += static_cast<std::size_t>(count);
        // Each entry read prints one "Header End" line, so the number of lines must equal the sum
        // of the expected counts, not the number of entries laid out.
        EXPECT_EQ(count_of(result.report, "\tHeader End"), entries);
        EXPECT_EQ(count_of(result.report, "Block Index"), r.counts.size());
        EXPECT_EQ(count_of(result.report, "nicht letzter block"), r.counts.size() - 1);
        // The 13 is the length of "letzter block". "nicht letzter block" ends in the same words,
        // so this check needs the count above it, which allows that message for all blocks but
        // one.
        EXPECT_EQ(result.report.substr(result.report.size() - 13), "letzter block");
    }
}

TEST(Walk, EmptyEntryHasAnEmptyBuffer)
{
    archive_plan plan = archive_of({stored_entry({}), stored_entry(text_bytes("x"))});
    const byte_vector archive = build_archive(plan).data;
    const walk_result result = walk(archive);
    ASSERT_TRUE(result.archive) << cause_of(result);
    const auto& block = *result.archive->blocks().at(0);
    // An entry of no bytes still takes its place among the extents, so the entry after it keeps
    // index 1 and its own byte.
    EXPECT_EQ(block.extents()[0].size, 0u);
    ASSERT_EQ(block.extents()[1].size, 1u);
    EXPECT_EQ(stored_bytes_of(archive, block.extents()[1]), text_bytes("x"));
}

TEST(Walk, InvalidCountsAndSizesAreMalformed)
{
    struct row {
        const char* name;
        archive_plan plan;
        std::string cause;
        std::string first_line;
        std::string report_ends_with;
    };
    archive_plan negative = chain({2}, -5);
    archive_plan negative_size = archive_of({raw_entry({}, -1, 10)});
    // Four bytes are stored but both sizes claim 2^31 - 1, the largest a signed 32-bit field can
    // hold. The size is therefore valid in itself, and the walk has to fail on the missing data
    // instead.
    archive_plan huge_size = archive_of({raw_entry(text_bytes("tiny"), 0x7FFFFFFF, 0x7FFFFFFF)});
    const row rows[] = {
        {"negative total count", negative, "invalid entry count -5", "Found -5 of files/chunks\n",
         "bresk_data_header=34\n"},
        {"negative stored size", negative_size, "entry 0 of block 0 has an invalid stored size -1",
         "Found 1 of files/chunks\n", "\tHeader End: 0 \n"},
        {"2 GiB stored size in a small file", huge_size,
         "data of entry 0 of block 0 ends early at 0x", "Found 1 of files/chunks\n", "\tHeader End: 0 \n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const walk_result result = walk(build_archive(r.plan).data);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code(), ERR_BAD_ARCHIVE);
        // rfind with position 0 matches only at the start, so this is a prefix test. The row for 2
        // GiB needs it, as its cause stops before the offset.
        EXPECT_EQ(result.error->cause().rfind(r.cause, 0), 0u) << result.error->cause();
        EXPECT_EQ(result.report.substr(0, result.report.find('\n') + 1), r.first_line);
        // The sizes are unsigned: with a shorter report the subtraction below would wrap round and
        // substr would throw.
        ASSERT_GE(result.report.size(), r.report_ends_with.size());
        EXPECT_EQ(result.report.substr(result.report.size() - r.report_ends_with.size()),
                  r.report_ends_with);
    }
    // A negative count stops the run after the block's header and size lines.
    const walk_result result = walk(build_archive(negative).data);
    // One "Found" line, four lines of block header and three of sizes make 8; a single entry line
    // would raise the count.
    EXPECT_EQ(count_of(result.report, "\n"), 1u + 4u + 3u);
}

TEST(Walk, ChainsThatWouldNotEndAreRefused)
{
    struct row {
        const char* name;
        // An empty link leaves the block joined as usual, to the block after it or, for the last,
        // to 0. A value replaces that link.
        std::vector<std::optional<std::uint64_t>> links;  // next_block of each block
        std::string cause;
        std::size_t blocks_reported;
        // Only a link the walk follows is preceded by its "nicht letzter block";
        // a refused one ends the report with the last block's own lines.
        bool last_link_followed;
    };
    // 40 (0x28) is where the first block starts, right behind the file header. Links with the top
    // bit set are refused before they are followed; 2^63 - 1 is the largest without it, so that
    // one is followed and fails only when the header there is read.
    const row rows[] = {
        {"a block that links to itself", {40}, "the chain of blocks loops: block 0 links back to the block at 0x28", 1, false},
        {"a link back to the first block", {{}, {}, 40},
         "the chain of blocks loops: block 2 links back to the block at 0x28", 3, false},
        {"a link to 2^63", {0x8000000000000000ull}, "block 0 links to 0x8000000000000000, a position no file can have", 1, false},
        {"a link to 2^64 - 1", {0xFFFFFFFFFFFFFFFFull}, "block 0 links to 0xffffffffffffffff, a position no file can have", 1, false},
        {"a link to 2^63 after a sound one", {{}, 0x8000000000000000ull},
         "block 1 links to 0x8000000000000000, a position no file can have", 2, false},
        {"a link past the end of the file", {0x7FFFFFFFFFFFFFFFull}, "header of block 1 lies past the end of the file: needs 24 bytes at 0x7fffffffffffffff", 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        archive_plan plan;
        for (const auto& link : r.links) {
            block_plan block;
            // Indices start at 10 so that they differ from the block's place in the chain: the
            // report prints 12 for the block that the error calls block 2.
            block.block_index = 10 + static_cast<std::int32_t>(plan.blocks.size());
            block.next_block = link;
            plan.blocks.push_back(block);
        }
        const built_archive built = build_archive(plan);
        const walk_result result = walk(built.data);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code(), ERR_BAD_ARCHIVE);
        EXPECT_EQ(result.error->cause().rfind(r.cause, 0), 0u) << result.error->cause();
        EXPECT_EQ(count_of(result.report, "Block Index"), r.blocks_reported);

        const std::size_t last = r.blocks_reported - 1;
        // value_or evaluates its argument even when the link is set, so the bounds check is needed
        // in every row: with a single block, last + 1 is already past the end of block_offsets.
        const std::uint64_t last_next =
            r.links[last].value_or(last + 1 < built.block_offsets.size() ? built.block_offsets[last + 1] : 0);
        const std::string tail =
            empty_block_lines(10 + static_cast<std::int32_t>(last), last_next, built.data_offsets[last]) +
            (r.last_link_followed ? "nicht letzter block" : "");
        ASSERT_GE(result.report.size(), tail.size());
        EXPECT_EQ(result.report.substr(result.report.size() - tail.size()), tail);
        // One message for each step from a reported block to the next, and one more where the walk
        // followed the final link and found no header there.
        EXPECT_EQ(count_of(result.report, "nicht letzter block"),
                  r.blocks_reported - 1 + (r.last_link_followed ? 1 : 0));
    }
}

// Every part is read from its own bytes in a sound archive, so an archive
// whose parts are read over and over is refused before it costs more memory
// than the file holds.
TEST(Walk, DataReadTwiceBeyondTheFileSizeIsRefused)
{
    // 200 entries fill two blocks of 100, each with about 100,000 bytes of data.
    std::vector<entry_plan> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(stored_entry(filled(1000, static_cast<unsigned char>(i))));
    archive_plan plan = archive_of(std::move(entries));
    // Built once only to learn the offsets. The second build and the cut below use them, so they
    // rely on a changed data_block altering the stored link and not the layout.
    built_archive first = build_archive(plan);
    // The second block's data region is the first block's, and its own is cut off.
    plan.blocks[1].data_block = first.data_offsets[0];
    built_archive shared = build_archive(plan);
    // With its own region still in place, the file would be about as large as all the bytes the
    // walk reads. Cutting it off makes the second reading exceed the file's size.
    shared.data.resize(first.data_offsets[1]);

    const walk_result result = walk(shared.data);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), ERR_BAD_ARCHIVE);
    EXPECT_NE(result.error->cause().find("overlaps parts of the archive already read"),
              std::string::npos)
        << result.error->cause();
}

// Every cut of a sound archive is malformed, and what it reports is the start
// of the sound archive's report: nothing is printed from missing bytes.
TEST(Walk, EveryTruncationIsMalformedWithAPrefixOfTheReport)
{
    // 102 entries spill into a second block, one of them is compressed, and an empty third block
    // follows, so the cuts fall in each of these kinds of part.
    std::vector<entry_plan> entries = small_entries(102);
    entries[3] = zlib_entry(asset_like_bytes(500, 3));
    archive_plan plan = archive_of(std::move(entries));
    plan.blocks.push_back(block_plan{});
    const byte_vector whole = build_archive(plan).data;
    const walk_result full = walk(whole);
    ASSERT_TRUE(full.archive) << cause_of(full);

    // Starts at the empty file and stops one byte short of the whole, since the full length is the
    // sound archive.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const walk_result cut = walk(byte_vector(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        ASSERT_TRUE(cut.error) << "cut at " << length;
        ASSERT_EQ(cut.error->code(), ERR_BAD_ARCHIVE) << "cut at " << length;
        // A part cut through ends early; one that starts beyond the cut lies past the end.
        const bool says_cut = cut.error->cause().find(" ends early at ") != std::string::npos ||
                              cut.error->cause().find(" lies past the end of the file") != std::string::npos;
        ASSERT_TRUE(says_cut) << cut.error->cause();
        // compare takes at most the given number of characters from the full report, so a cut
        // report longer than the full one fails as well.
        ASSERT_EQ(full.report.compare(0, cut.report.size(), cut.report), 0) << "cut at " << length;
        // Each entry line that is printed had all of its 34 bytes.
        const std::size_t entries_reported = count_of(cut.report, "\tHeader End");
        if (entries_reported > 0) {
            // The file header (40) and the first block's header (24) come before any entry, so 3
            // reported entries need at least 40 + 24 + 102 = 166 bytes. The cap at 100 keeps to
            // the first block; later entries need still more, so the bound holds for them too.
            EXPECT_LE(40 + 24 + 34 * std::min<std::size_t>(entries_reported, 100), length);
        }
    }
}
