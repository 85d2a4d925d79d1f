// Hostile archives cost memory and work in proportion to their size, whatever
// their headers claim.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

void put_le64(byte_vector& out, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// Headers 8 bytes apart, each one's next_block naming the one after: every
// header shares 16 of its 24 bytes with its neighbours.
byte_vector overlapping_chain(std::size_t blocks)
{
    archive_plan plan;
    plan.total_count = 0;
    byte_vector archive = build_archive(plan).data;  // the preamble alone
    archive.resize(40 + 8 * blocks + 24, 0);
    for (std::size_t i = 0; i < blocks; ++i)
        put_le64(archive, 40 + 8 * i + 4, i + 1 < blocks ? 40 + 8 * (i + 1) : 0);
    return archive;
}

// Every block's data region is the first block's, each entry claiming it whole.
byte_vector shared_data_regions(int blocks)
{
    std::vector<entry_plan> entries;
    for (int i = 0; i < 100 * blocks; ++i)
        entries.push_back(raw_entry(i < 100 ? filled(4000, 1) : byte_vector{}, 4000, 4000));
    archive_plan plan = archive_of(std::move(entries));
    const built_archive laid_out = build_archive(plan);
    for (auto& block : plan.blocks)
        block.data_block = laid_out.data_offsets[0];
    return build_archive(plan).data;
}

bool built_with_sanitizers()
{
#ifdef BRESK_SANITIZED_TESTS
    return true;
#else
    return false;
#endif
}

}  // namespace

TEST(Bounds, WalkWorkIsBoundedByTheFileSize)
{
    // A sound chain of many empty blocks is walked to its end...
    archive_plan plan;
    plan.total_count = 0;
    plan.blocks.resize(50000);
    const walk_result sound = walk(build_archive(plan).data);
    ASSERT_TRUE(sound.archive) << sound.error->cause();
    EXPECT_EQ(sound.archive->blocks().size(), 50000u);

    // ...but one whose headers overlap is refused once it has read more
    // header bytes than the file holds.
    const byte_vector overlapping = overlapping_chain(3000);
    const walk_result refused = walk(overlapping);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), ERR_BAD_ARCHIVE);
    EXPECT_NE(refused.error->cause().find("overlaps parts of the archive already read"), std::string::npos)
        << refused.error->cause();
    EXPECT_LE(count_of(refused.report, "Block Index") * 24, overlapping.size());
    EXPECT_GT(count_of(refused.report, "Block Index"), overlapping.size() / 24 - 2);
}

TEST(Bounds, MemoryStaysWithinTheFileSize)
{
    struct row {
        const char* what;
        byte_vector archive;
        // The program's exact standard output and error, where given; every
        // row ends with status 2.
        std::string out;
        std::string err;
    };
    archive_plan huge_claim = archive_of({raw_entry(filled(900, 7), 0x7FFFFFFF, 0x7FFFFFFF)});
    // An entry count of -1 read as a table of 2^64 - 1 entries would read
    // the whole file into a table of 100 and reserve that many entries.
    archive_plan minus_one = archive_of({stored_entry(filled(5000, 'x'))});
    minus_one.total_count = -1;
    const row rows[] = {
        {"a 2 GiB stored size in a 1 KiB file", build_archive(huge_claim).data, "", ""},
        {"100 blocks of 100 entries over one data region", shared_data_regions(100), "", ""},
        {"a chain of overlapping headers", overlapping_chain(200000), "", ""},
        {"an entry count of -1", build_archive(minus_one).data,
         "Found -1 of files/chunks\n"
         "Block Index 0\n"
         "next block: 0x0000000000000000\n"
         "data block: 0x0000000000000062\n"
         "header end: 00000000\n"
         "longlong=8\n"
         "bresk_block_header=24\n"
         "bresk_data_header=34\n",
         "bresk: hostile.bresk: invalid entry count -1 (not a .bresk archive?)\n"},
    };
    // Measured against the program reading a sound archive of its own size;
    // not under the sanitizers, whose shadow memory hides the program's own.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("hostile.bresk"), r.archive);
        run_options quiet{work.path()};
        if (r.out.empty())
            quiet.stdout_path = "/dev/null";
        const run_result result = run_bresk({"hostile.bresk"}, quiet);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        if (!r.out.empty()) {
            EXPECT_EQ(result.out, r.out);
        }
        if (!r.err.empty()) {
            EXPECT_EQ(result.err, r.err);
        }
        EXPECT_EQ(work.list(), std::vector<std::string>{"hostile.bresk"});
        if (built_with_sanitizers())
            continue;
        const long file_kib = static_cast<long>(r.archive.size() / 1024);
        // Under an emulator, beside what the emulator itself holds.
        EXPECT_LE(result.max_rss_kib, emulator_resident_kib() + 16 * 1024 + 4 * file_kib)
            << "file of " << file_kib << " KiB";
    }
}
