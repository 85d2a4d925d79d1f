// bresk-pack: round trips through bresk and back, the new archive's layout,
// what it keeps of the original, the refusals, and the same archive on any
// number of threads.
#include "test_support.h"

#include "entry_compressor.h"
#include "repack.h"
#include "stop_flag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

run_result run_pack(const std::vector<std::string>& arguments, const run_options& options = {})
{
    return run_built_program(BRESK_PACK_PROGRAM, arguments, options);
}

// Every field the program does not interpret set to something of its own.
void mark(entry_plan& entry, int number)
{
    // The cast wraps modulo 256: entry 129 starts at 903, which is stored as 135. Neighbouring
    // entries start 7 apart, so a header copied from the wrong entry shows up.
    for (std::size_t i = 0; i < entry.unknown1.size(); ++i)
        entry.unknown1[i] = static_cast<unsigned char>(number * 7 + static_cast<int>(i));
    // Counted down from the top of the 16-bit range, and unknown3 below is negative, so a field
    // that is narrowed or given the wrong sign on the way does not come back equal.
    entry.unknown2 = static_cast<std::uint16_t>(65535 - number);
    entry.unknown3 = -number;
    entry.unknown4 = number * 1000;
    entry.header_end = 0x51000000 + number;
    for (std::size_t i = 0; i < entry.prefix.size(); ++i)
        entry.prefix[i] = static_cast<unsigned char>(0xa0 + number + static_cast<int>(i));
}

// 130 entries over two blocks, then a block without entries: stored,
// compressed and empty entries, every field marked.
archive_plan mixed_plan()
{
    std::vector<entry_plan> entries;
    // The test for a last digit of 9 comes first, so entry 9 is empty although it is also a
    // multiple of 3. That makes 13 empty entries, 39 stored with content and 78 compressed. Tests
    // below pick entries by number and rely on this pattern.
    for (int i = 0; i < 130; ++i) {
        // Sizes run from 300 to below 4300 and jump about: entry 41 has 300 + 3977 = 4277 bytes,
        // entry 42 has 300 + 74 = 374. The entry number is the seed, so each run builds the same
        // archive.
        const byte_vector content = asset_like_bytes(static_cast<std::size_t>(300 + (i * 97) % 4000),
                                                     static_cast<std::uint32_t>(i), 0.2);
        entry_plan entry = i % 10 == 9 ? stored_entry({}) : i % 3 == 0 ? stored_entry(content) : zlib_entry(content);
        mark(entry, i);
        entries.push_back(std::move(entry));
    }
    // The first block takes entries 0 to 99 and the second the other 30, which is the split
    // name_of counts on.
    archive_plan plan = archive_of(std::move(entries));
    for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
        // The indices 40 and 41 differ from the blocks' positions 0 and 1. Output files are still
        // named b0 and b1, so a program that numbered them by this field would miss the names the
        // tests use.
        plan.blocks[b].block_index = 40 + static_cast<std::int32_t>(b);
        plan.blocks[b].header_end = 0xabc00000u + static_cast<std::uint32_t>(b);
    }
    block_plan empty;
    empty.block_index = -3;
    empty.header_end = 0xffffffffu;
    plan.blocks.push_back(empty);
    return plan;
}

// The same archive with every data region moved to the file's end, in the
// reverse order of the blocks: no longer the plain layout.
byte_vector relocated(const built_archive& plain)
{
    byte_vector moved = plain.data;
    // The decrement inside the condition lets the unsigned counter pass through block 0 and stop
    // without wrapping.
    for (std::size_t b = plain.data_offsets.size(); b-- > 0;) {
        const std::uint64_t start = plain.data_offsets[b];
        // A block's data runs up to the next block's header, or to the end of the file for the
        // last block.
        const std::uint64_t end = b + 1 < plain.block_offsets.size() ? plain.block_offsets[b + 1] : plain.data.size();
        const std::uint64_t at = moved.size();
        // The bytes are copied, not cut out: the old regions stay where they were with no block
        // pointing at them. A repacked archive as short as the plain one therefore shows that such
        // leftovers are dropped.
        moved.insert(moved.end(), plain.data.begin() + static_cast<std::ptrdiff_t>(start),
                     plain.data.begin() + static_cast<std::ptrdiff_t>(end));
        // data_block sits 12 bytes into the block header, after the 4-byte index and the 8-byte
        // next_block, and is written low byte first.
        for (int i = 0; i < 8; ++i)
            moved[plain.block_offsets[b] + 12 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(at >> (8 * i));
    }
    return moved;
}

// The report without the lines that say where blocks and data regions lie.
std::string report_without_positions(const std::string& report)
{
    // Lines are matched by their labels, so a change to the wording of the report has to be made
    // here too. A last line without a newline gains one, which does no harm as both reports
    // compared go through this function.
    std::istringstream lines(report);
    std::string kept;
    std::string line;
    while (std::getline(lines, line))
        if (line.find("next block: ") == std::string::npos && line.find("data block: ") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Every entry's stored bytes, in entry order.
std::vector<byte_vector> stored_entries(const byte_vector& archive)
{
    walk_result walked = walk(archive);
    // A failed walk is recorded as a test failure and gives an empty list; the caller carries on.
    EXPECT_TRUE(walked.archive) << (walked.error ? walked.error->what() : "");
    std::vector<byte_vector> entries;
    if (walked.archive)
        for (const auto& block : walked.archive->blocks())
            for (const entry_extent& extent : block->extents())
                entries.push_back(stored_bytes_of(archive, extent));
    return entries;
}

// The headers of all blocks in one flat list, so entry 104 is at index 104 although it is the
// fifth of the second block. An archive that cannot be walked gives an empty list and no failure
// of its own.
std::vector<bresk_data_header> entry_headers(const byte_vector& archive)
{
    walk_result walked = walk(archive);
    std::vector<bresk_data_header> headers;
    if (walked.archive)
        for (const auto& block : walked.archive->blocks())
            headers.insert(headers.end(), block->entries().begin(), block->entries().end());
    return headers;
}

// Turns a flat entry number into the unpacker's file name for the output name "a", at 100 entries
// to a block: entry 104 is a_b1_4.raw.
std::string name_of(int entry)
{
    return "a_b" + std::to_string(entry / 100) + "_" + std::to_string(entry % 100) + ".raw";
}

// Nothing of a new archive is left: neither its name nor a hidden file beside it.
::testing::AssertionResult nothing_left_at(const scratch_directory& work, const std::string& name)
{
    // The hyphen matters: an ordinary a.bresk in the same folder does not contain ".bresk-" and is
    // not taken for a leftover.
    for (const std::string& file : work.list())
        if (file == name || file.find(".bresk-") != std::string::npos)
            return ::testing::AssertionFailure() << file << " was left";
    return ::testing::AssertionSuccess();
}

// The plan uses the layout that build_archive writes, so here the whole file can be compared,
// including the fields the program does not interpret and the block without entries.
TEST(Pack, PlainOriginalWithNoFileChangedComesBackByteForByte)
{
    scratch_directory work;
    const built_archive plain = build_archive(mixed_plan());
    write_bytes(work.file("a.bresk"), plain.data);
    std::filesystem::create_directory(work.file("out"));
    ASSERT_EQ(run_bresk({work.file("a.bresk"), work.file("out/a")}).exit_status, 0);
    // Once over its own files, once with none of them there.
    for (const bool with_files : {true, false}) {
        SCOPED_TRACE(with_files ? "with the unpacked files" : "with no file");
        // Without a file beside it an entry is copied from the original, so the result must not
        // depend on the folder being there. This second run also finds b.bresk standing from the
        // first and must still succeed.
        if (!with_files)
            std::filesystem::remove_all(work.file("out"));
        const run_result packed = run_pack({work.file("a.bresk"), work.file("b.bresk"), work.file("out/a")});
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(packed.err, "");
        // The block without entries adds nothing to the 130.
        EXPECT_EQ(packed.out, "repacked 130 entries, 0 replaced, into " + work.file("b.bresk") + "\n");
        EXPECT_TRUE(same_bytes(read_bytes(work.file("b.bresk")), plain.data));
    }
}

TEST(Pack, RelocatedOriginalKeepsItsReportButForPositionsAndItsEntries)
{
    scratch_directory work;
    const built_archive plain = build_archive(mixed_plan());
    const byte_vector original = relocated(plain);
    // Guards the test itself: if relocated changed nothing, the checks below would only repeat the
    // plain case.
    ASSERT_NE(original, plain.data);
    write_bytes(work.file("a.bresk"), original);
    std::filesystem::create_directory(work.file("out"));
    const run_result unpacked = run_bresk({work.file("a.bresk"), work.file("out/a")});
    ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
    ASSERT_EQ(run_pack({work.file("a.bresk"), work.file("b.bresk"), work.file("out/a")}).exit_status, 0);
    const byte_vector repacked = read_bytes(work.file("b.bresk"));

    const run_result again = run_bresk({work.file("b.bresk"), work.file("out/b")});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    // The full reports have to differ, because the data regions moved. This shows that the
    // filtered comparison on the next line leaves out something real.
    EXPECT_NE(again.out, unpacked.out);
    EXPECT_EQ(report_without_positions(again.out), report_without_positions(unpacked.out));
    EXPECT_EQ(stored_entries(repacked), stored_entries(original));
    // Laid out plainly, it is the archive the writer lays out.
    EXPECT_TRUE(same_bytes(repacked, plain.data));
}

// Content whose stream is exactly as long as it is: random bytes with a run
// of zeros that the stream shortens, searched for the length of run that
// makes the two sizes meet.
byte_vector content_as_long_as_its_stream()
{
    // The fixed seed makes the search end at the same length in each run.
    seeded_numbers numbers(99);
    byte_vector noise(600);
    for (unsigned char& byte : noise)
        byte = static_cast<unsigned char>(numbers.next());
    entry_compressor compressor;
    // Random bytes do not shrink, so at first the stream is the longer by its header and check.
    // Each further zero adds a whole byte to the content but almost nothing to the stream, so the
    // gap closes step by step. The sizes are measured with entry_compressor because they depend on
    // how the stream is made.
    for (std::size_t zeros = 0; zeros < 200; ++zeros) {
        byte_vector content = noise;
        content.insert(content.end(), zeros, 0);
        byte_vector stream;
        compressor.compress(content.data(), content.size(), stream);
        if (stream.size() == content.size())
            return content;
    }
    // No length below 200 made the sizes meet. The caller asserts that the result is not empty, so
    // this ends the test instead of passing off an empty file as the case wanted.
    return {};
}

// Unpacks, overwrites eleven of the files, packs, and then looks at the result three ways: the
// printed lines, the headers and stored bytes in the new archive, and the files it gives when
// unpacked again.
TEST(Pack, ChangedFilesBecomeTheirEntriesAndTheRestStayAsTheyStand)
{
    scratch_directory work;
    const built_archive original = build_archive(mixed_plan());
    write_bytes(work.file("a.bresk"), original.data);
    std::filesystem::create_directory(work.file("out"));
    ASSERT_EQ(run_bresk({work.file("a.bresk"), work.file("out/a")}).exit_status, 0);
    const std::vector<bresk_data_header> before = entry_headers(original.data);

    // The edge between stored and compressed. Equal sizes in a header mean stored, so a stream
    // exactly as long as its content has to be dropped for the content itself; otherwise the
    // unpacker would hand out the stream as the file.
    const byte_vector as_long = content_as_long_as_its_stream();
    ASSERT_FALSE(as_long.empty());
    // Reads the file as it is at the time of the call. While the changes are being put together
    // that is the unpacked content; after they are written it is the new content, which the last
    // loop uses as its expectation.
    const auto file_of = [&](int entry) { return read_bytes(work.file("out/" + name_of(entry))); };
    // XOR with a value other than zero changes each byte it touches and leaves the length alone.
    // Entry 1 has 397 bytes, of which 133 change, so only a comparison of contents can notice it.
    const auto flipped = [&](int entry) {
        byte_vector content = file_of(entry);
        for (std::size_t i = 0; i < content.size(); i += 3)
            content[i] ^= 0x5a;
        return content;
    };
    // Adds as many new bytes as the file already has: entry 2 goes from 494 to 988 bytes, so what
    // follows it in the archive has to move.
    const auto doubled = [&](int entry) {
        byte_vector content = file_of(entry);
        const byte_vector again = asset_like_bytes(content.size(), 777, 0.1);
        content.insert(content.end(), again.begin(), again.end());
        return content;
    };
    seeded_numbers numbers(5);
    byte_vector incompressible(3000);
    for (unsigned char& byte : incompressible)
        byte = static_cast<unsigned char>(numbers.next());
    struct change {
        int entry;
        byte_vector content;
        bool stays_stored;  // the new header's sizes are equal
    };
    // Entries 0, 3 and 102 are stored, 9 and 109 empty stored, the rest compressed.
    const std::vector<change> changes = {
        {1, flipped(1), false},                          // changed, the same length
        {2, doubled(2), false},                          // grown
        {4, text_bytes("tiny"), true},                   // shrunk below its old stored size
        {5, {}, true},                                   // emptied
        {7, incompressible, true},                       // a stream longer than its content
        {8, as_long, true},                              // a stream as long as its content
        {0, flipped(0), true},                           // a stored entry changed
        {3, doubled(3), true},                           // a stored entry grown
        {9, text_bytes("once empty"), true},             // an empty stored entry filled
        {102, {}, true},                                 // a stored entry emptied
        {104, asset_like_bytes(50000, 3, 0.05), false},  // in the second block, grown a lot
    };
    for (const change& changed : changes)
        write_bytes(work.file("out/" + name_of(changed.entry)), changed.content);
    // Written again with what it held: not a change.
    write_bytes(work.file("out/" + name_of(11)), file_of(11));

    const run_result packed = run_pack({work.file("a.bresk"), work.file("b.bresk"), work.file("out/a")});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    // The trailing space keeps the summary line out of the count, since there "replaced" is
    // followed by a comma.
    EXPECT_EQ(count_of(packed.out, "replaced "), changes.size());
    EXPECT_NE(packed.out.find("repacked 130 entries, 11 replaced, into " + work.file("b.bresk") + "\n"),
              std::string::npos);
    // The new stored size depends on the compressor, so it is read from the new archive and not
    // written down as a number here.
    const bresk_data_header grown = entry_headers(read_bytes(work.file("b.bresk")))[2];
    EXPECT_NE(packed.out.find("replaced " + work.file("out/" + name_of(2)) + ": " +
                              std::to_string(before[2].original_size) + " -> " +
                              std::to_string(grown.original_size) + " bytes (stored " +
                              std::to_string(before[2].compressed_size) + " -> " +
                              std::to_string(grown.compressed_size) + ")\n"),
              std::string::npos)
        << packed.out;

    const byte_vector repacked = read_bytes(work.file("b.bresk"));
    const std::vector<bresk_data_header> after = entry_headers(repacked);
    // Stops here if the counts differ, since the loop below indexes both lists by entry number.
    ASSERT_EQ(after.size(), before.size());
    const std::vector<byte_vector> old_entries = stored_entries(original.data);
    const std::vector<byte_vector> new_entries = stored_entries(repacked);
    for (int entry = 0; entry < 130; ++entry) {
        SCOPED_TRACE("entry " + std::to_string(entry));
        const auto changed = std::find_if(changes.begin(), changes.end(),
                                          [&](const change& c) { return c.entry == entry; });
        const bresk_data_header& header = after[static_cast<std::size_t>(entry)];
        // What the program does not interpret is kept whatever the entry became.
        EXPECT_EQ(std::memcmp(header.unknown1, before[static_cast<std::size_t>(entry)].unknown1, 12), 0);
        // Packed fields, copied out: gtest takes its arguments by reference.
        EXPECT_EQ(std::int32_t{header.header_end}, std::int32_t{before[static_cast<std::size_t>(entry)].header_end});
        // Entry 11 comes this way as well: its file was written anew with the same bytes, so its
        // old stream has to be kept as it was and not replaced by a fresh one.
        if (changed == changes.end()) {
            EXPECT_EQ(new_entries[static_cast<std::size_t>(entry)], old_entries[static_cast<std::size_t>(entry)]);
            continue;
        }
        EXPECT_EQ(std::int32_t{header.original_size}, static_cast<std::int32_t>(changed->content.size()));
        EXPECT_EQ(header.compressed_size == header.original_size, changed->stays_stored);
    }

    std::filesystem::create_directory(work.file("back"));
    // The output name ends in "a" again, so name_of gives the right names in both folders.
    const run_result unpacked = run_bresk({work.file("b.bresk"), work.file("back/a")});
    ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
    for (int entry = 0; entry < 130; ++entry)
        EXPECT_TRUE(same_bytes(read_bytes(work.file("back/" + name_of(entry))), file_of(entry))) << name_of(entry);
}

TEST(Pack, DamagedEntriesAreCopiedAsTheyStandUnlessTheirFileChanged)
{
    const byte_vector content = asset_like_bytes(20000, 8, 0.1);
    byte_vector stream = zlib_compress(content);
    byte_vector damaged = stream;
    // One byte inverted in the middle leaves the start of the stream readable, so the unpacker can
    // still give part of the content.
    damaged[damaged.size() / 2] ^= 0xff;
    const auto size = static_cast<std::int32_t>(content.size());
    std::vector<entry_plan> entries = {
        raw_entry(damaged, static_cast<std::int32_t>(damaged.size()), size),
        raw_entry(prefix(stream, stream.size() / 3), static_cast<std::int32_t>(stream.size() / 3), size),
        raw_entry(stream, static_cast<std::int32_t>(stream.size()), size / 2),  // inflates to more
        raw_entry(text_bytes("not a zlib stream"), 17, 40),
    };
    scratch_directory work;
    const built_archive original = build_archive(archive_of(entries));
    write_bytes(work.file("a.bresk"), original.data);

    // No file beside them, then the files the unpacker writes for them.
    ASSERT_EQ(run_pack({work.file("a.bresk"), work.file("b.bresk"), work.file("a")}).exit_status, 0);
    EXPECT_TRUE(same_bytes(read_bytes(work.file("b.bresk")), original.data));
    // Status 1: the archive could be read, but entries were damaged. The files are written all the
    // same and are what the next run finds.
    ASSERT_EQ(run_bresk({work.file("a.bresk"), work.file("a")}).exit_status, 1);
    // The files now hold what could be recovered, which is not the entries' true content. The
    // packer has to see that they are what the damaged entries unpack to; if it took them for
    // changes, the partial content would replace the original streams.
    const run_result unchanged = run_pack({work.file("a.bresk"), work.file("c.bresk"), work.file("a")});
    ASSERT_EQ(unchanged.exit_status, 0) << unchanged.err;
    EXPECT_EQ(count_of(unchanged.out, "replaced "), 0u);
    EXPECT_TRUE(same_bytes(read_bytes(work.file("c.bresk")), original.data));

    // The whole content where the damaged stream gave part of it.
    write_bytes(work.file(name_of(0)), content);
    write_bytes(work.file(name_of(3)), text_bytes("now a real entry"));
    const run_result mended = run_pack({work.file("a.bresk"), work.file("d.bresk"), work.file("a")});
    ASSERT_EQ(mended.exit_status, 0) << mended.err;
    EXPECT_EQ(count_of(mended.out, "replaced "), 2u);
    const run_result unpacked = run_bresk({work.file("d.bresk"), work.file("d")});
    EXPECT_EQ(unpacked.exit_status, 1) << "entries 1 and 2 are still damaged";
    EXPECT_TRUE(same_bytes(read_bytes(work.file("d_b0_0.raw")), content));
    EXPECT_EQ(read_bytes(work.file("d_b0_3.raw")), text_bytes("now a real entry"));
    // The two damaged entries whose files were left alone keep their stored bytes even though
    // their neighbours were replaced in the same run.
    const std::vector<byte_vector> old_entries = stored_entries(original.data);
    const std::vector<byte_vector> new_entries = stored_entries(read_bytes(work.file("d.bresk")));
    EXPECT_EQ(new_entries[1], old_entries[1]);
    EXPECT_EQ(new_entries[2], old_entries[2]);
}

TEST(Pack, RefusalsLeaveNoNewArchive)
{
    // prepare runs on a folder that already holds a.bresk and its unpacked files, and sets up the
    // one thing that is to be refused. new_name may be a file that stands there already.
    struct refusal {
        const char* name;
        std::function<void(const scratch_directory&)> prepare;
        std::string new_name;  // in the scratch folder
        int status;
        std::string message;  // part of the line on standard error
    };
    // Status 2 is for an original that cannot be read as an archive, 3 for files that cannot be
    // used. In the first row 0x80000000 is 2147483648, one more than the signed 32-bit size in an
    // entry header can hold; resize_file sets that length without the test having to write the
    // bytes.
    const std::vector<refusal> refusals = {
        {"a file of 2^31 bytes",
         [](const scratch_directory& work) { std::filesystem::resize_file(work.file(name_of(1)), 0x80000000ull); },
         "b.bresk", 3, name_of(1) + ": holds 2147483648 bytes, more than an entry can"},
        {"a folder where a file should be",
         [](const scratch_directory& work) {
             // The file has to go first, as a directory cannot be created under a name that is
             // taken.
             std::filesystem::remove(work.file(name_of(2)));
             std::filesystem::create_directory(work.file(name_of(2)));
         },
         "b.bresk", 3, name_of(2) + ": cannot read the file to put back: it is a directory"},
        {"the new archive is the original", [](const scratch_directory&) {}, "a.bresk", 3,
         "a.bresk: is the original archive; not overwritten"},
        {"the new archive is a file to put back", [](const scratch_directory&) {}, name_of(3), 3,
         name_of(3) + ": is " },
        {"the new archive in a folder that is missing", [](const scratch_directory&) {}, "missing/b.bresk", 3,
         "missing/b.bresk: cannot create the file"},
        {"the original cut short",
         [](const scratch_directory& work) {
             const byte_vector whole = read_bytes(work.file("a.bresk"));
             write_bytes(work.file("a.bresk"), prefix(whole, whole.size() - 100));
         },
         "b.bresk", 2, "a.bresk: data of entry"},
    };
    for (const refusal& refused : refusals) {
        SCOPED_TRACE(refused.name);
        scratch_directory work;
        write_bytes(work.file("a.bresk"), build_archive(mixed_plan()).data);
        ASSERT_EQ(run_bresk({work.file("a.bresk"), work.file("a")}).exit_status, 0);
        refused.prepare(work);
        // Taken after prepare, so that the folder made or the archive cut by a row is part of the
        // starting state and not put down to the packer.
        const std::vector<std::string> before = work.list();
        const byte_vector original = read_bytes(work.file("a.bresk"));
        const run_result packed = run_pack({work.file("a.bresk"), work.file(refused.new_name), work.file("a")});
        EXPECT_EQ(packed.exit_status, refused.status) << packed.err;
        EXPECT_NE(packed.err.find("bresk-pack: "), std::string::npos) << packed.err;
        EXPECT_NE(packed.err.find(refused.message), std::string::npos) << packed.err;
        // The summary line must not appear, or a refused run would read as a finished one.
        EXPECT_EQ(count_of(packed.out, "repacked "), 0u);
        // Nothing new in the folder, and what was there is as it was.
        EXPECT_EQ(work.list(), before);
        EXPECT_EQ(read_bytes(work.file("a.bresk")), original);
        // Other rows name a file that was there before, such as a.bresk, which this check would
        // report as left behind. The comparison of the folder's list above covers them.
        if (refused.new_name == "b.bresk") {
            EXPECT_TRUE(nothing_left_at(work, "b.bresk"));
        }
    }
}

// A hostile original is refused as the unpacker refuses it: the same status
// and the same words.
TEST(Pack, HostileOriginalsAreRefusedAsTheUnpackerRefusesThem)
{
    const auto one_entry = [](entry_plan entry) { return archive_of({std::move(entry)}); };
    struct hostile {
        const char* name;
        archive_plan plan;
    };
    archive_plan far_data = one_entry(stored_entry(text_bytes("abc")));
    // This lies 256 below 2^63, so it is still positive as a signed 64-bit offset and adding a
    // small size does not wrap it. The refusal has to come from comparing it with the length of
    // the file.
    far_data.blocks[0].data_block = 0x7fffffffffffff00ull;
    archive_plan loop = archive_of({stored_entry(text_bytes("abc"))});
    loop.blocks.push_back(block_plan{});
    // The first block header is at offset 40, so the second block points back to it. A reader that
    // simply followed the chain would go round without end.
    loop.blocks[1].next_block = 40;
    archive_plan negative_count = one_entry(stored_entry(text_bytes("abc")));
    negative_count.total_count = -1;
    // The stored size of 5000 has just 10 bytes behind it. The two negative sizes would turn into
    // huge lengths if they were converted to an unsigned type before being checked.
    const std::vector<hostile> cases = {
        {"data far past the file's end", far_data},
        {"a chain that loops", loop},
        {"a negative entry count", negative_count},
        {"a stored size past the file's end", one_entry(raw_entry(filled(10, 3), 5000, 5000))},
        {"a negative stored size", one_entry(raw_entry({}, -7, 10))},
        {"a negative original size", one_entry(raw_entry(zlib_compress(filled(10, 3)), 11, -5))},
    };
    for (const hostile& original : cases) {
        SCOPED_TRACE(original.name);
        scratch_directory work;
        write_bytes(work.file("a.bresk"), build_archive(original.plan).data);
        const run_result unpacked = run_bresk({work.file("a.bresk"), work.file("a")});
        const run_result packed = run_pack({work.file("a.bresk"), work.file("b.bresk"), work.file("a")});
        EXPECT_EQ(unpacked.exit_status, 2) << unpacked.err;
        EXPECT_EQ(packed.exit_status, 2) << packed.err;
        // Makes sure the line starts with the 7 characters "bresk: " before substr(7) cuts them
        // off. The rest, including the path, must match exactly, as both programs were given the
        // same original.
        ASSERT_EQ(unpacked.err.rfind("bresk: ", 0), 0u) << unpacked.err;
        EXPECT_EQ(packed.err, "bresk-pack: " + unpacked.err.substr(7));
        EXPECT_TRUE(nothing_left_at(work, "b.bresk"));
    }
}

// Keeps the reports in the order they arrive, so that the order can be compared between runs as
// well as the content. The string has no lock, so this relies on entry_replaced being called by
// one thread at a time.
class recorded_lines : public repack_observer {
public:
    void entry_replaced(const replaced_entry& entry) override
    {
        lines += entry.file_name + " " + std::to_string(entry.new_stored_size) + "\n";
    }
    std::string lines;
};

// Calls repack directly, since the number of threads is one of its arguments. The original is not
// unpacked first, so the only files beside it are those written below.
TEST(Pack, TheSameArchiveOnAnyNumberOfThreads)
{
    scratch_directory work;
    std::vector<entry_plan> entries;
    // Every fourth entry is stored with the same 1000 bytes; the others are compressed from 2000
    // to 6800 bytes. The uneven sizes make the work per entry differ, so with several threads
    // entries can finish out of order.
    for (int i = 0; i < 160; ++i) {
        entry_plan entry = zlib_entry(asset_like_bytes(static_cast<std::size_t>(2000 + 300 * (i % 17)),
                                                       static_cast<std::uint32_t>(i), 0.3));
        entries.push_back(i % 4 == 0 ? stored_entry(asset_like_bytes(1000, 5, 0.3)) : entry);
    }
    write_bytes(work.file("a.bresk"), build_archive(archive_of(entries)).data);
    // Every third entry changed, some grown past the memory that a few
    // entries may hold at once.
    for (int i = 0; i < 160; i += 3)
        write_bytes(work.file(name_of(i)), asset_like_bytes(static_cast<std::size_t>(500 + 9000 * (i % 5)),
                                                            static_cast<std::uint32_t>(1000 + i), 0.2));
    std::vector<byte_vector> archives;
    std::vector<std::string> reports;
    for (const unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // A fresh flag that is not raised during the run, so the expected end is complete.
        const stop_flag stop;
        recorded_lines observer;
        repack_summary summary;
        const std::string new_path = work.file("b" + std::to_string(threads) + ".bresk");
        ASSERT_EQ(repack(work.file("a.bresk"), new_path, work.file("a"), observer, stop, threads, summary),
                  repack_end::complete);
        EXPECT_EQ(summary.entries, 160u);
        // The multiples of 3 from 0 to 159 are 54 entries. The other 106 have no file and are
        // copied from the original.
        EXPECT_EQ(summary.replaced, 54u);
        archives.push_back(read_bytes(new_path));
        reports.push_back(observer.lines);
    }
    // The run on one thread is the reference for the others. Both the bytes and the order of the
    // reports must match it, so neither may depend on which thread finishes first.
    for (std::size_t run = 1; run < archives.size(); ++run) {
        EXPECT_TRUE(same_bytes(archives[run], archives[0]));
        EXPECT_EQ(reports[run], reports[0]);
    }
}

TEST(Pack, UsageAndAMissingNewArchive)
{
    // A call without arguments asks for help: the usage goes to standard output and the status is
    // 0. Naming only the original is a mistake, with status 3 and a line on standard error.
    const run_result nothing = run_pack({});
    EXPECT_EQ(nothing.exit_status, 0);
    EXPECT_NE(nothing.out.find("bresk-pack ORIGINAL NEW [OUTPUT_NAME]"), std::string::npos);
    // No archive is set up for this call, as the refusal is about the arguments and not about what
    // a.bresk holds.
    const run_result no_new = run_pack({"a.bresk"});
    EXPECT_EQ(no_new.exit_status, 3);
    EXPECT_EQ(no_new.err, "bresk-pack: no new archive named\n");
}

}  // namespace
