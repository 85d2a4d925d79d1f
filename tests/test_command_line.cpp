// The program as its users run it: arguments, the exact report, the exit
// status with its one line on standard error, and a report or usage text that
// cannot be written or that nobody reads.
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

namespace {

// The exact bytes expected on standard output when no archive is named. The comparison is for
// equality, so a changed space, blank line or version number fails the usage test.
const char usage_text[] =
    "BRESK v0.2 (Tessarine *.bresk Fileunpacker)\n"
    "\n"
    "No file specified.\n"
    "usage:\n"
    "bresk.exe filename.bresk [outputname]\n";

// Three blocks: two stored entries, then an empty block whose data region lies
// far beyond the file (sought, never read), then the last block.
archive_plan golden_archive()
{
    // Each field gets a different value, so that two swapped fields show in the report. 65535 and
    // -1 also test the sign: 65535 read as a signed 16-bit number would print as -1.
    entry_plan first = stored_entry(text_bytes("hello"));
    first.unknown2 = 65535;
    first.unknown3 = -1;
    first.unknown4 = 42;
    // Entry header ends are printed in decimal and block header ends in hex, so this one appears
    // as 305419896 while the block's 0xdeadbeef appears as deadbeef.
    first.header_end = 0x12345678;
    archive_plan plan;
    plan.total_count = 2;
    plan.blocks.resize(3);
    // The stored index is deliberately not the block's position in the chain. The report shows the
    // 7, while output file names count blocks from 0, as in out_b0_0.raw.
    plan.blocks[0].block_index = 7;
    plan.blocks[0].header_end = 0xdeadbeef;
    plan.blocks[0].entries = {first, stored_entry(text_bytes("abc"))};
    plan.blocks[1].block_index = 1;
    // Setting the offset overrides the one the builder works out. For blocks left alone it is
    // computed: the first block's data starts at 40 + 24 + 2 * 34 = 132, the 0x84 of the report.
    plan.blocks[1].data_block = 0x1122334455667788ull;
    plan.blocks[2].block_index = -2;
    plan.blocks[2].header_end = 0xffffffff;
    return plan;
}

// The layout can be checked by hand: block 1 is at 0xA4 and has only its 24 header bytes, so block
// 2 is at 0xBC and its data at 0xD4. No newline follows "nicht letzter block" or the closing
// "letzter block", so the next block's first line runs on from the former.
const char golden_report[] =
    "Found 2 of files/chunks\n"
    "Block Index 7\n"
    "next block: 0x00000000000000A4\n"
    "data block: 0x0000000000000084\n"
    "header end: deadbeef\n"
    "longlong=8\n"
    "bresk_block_header=24\n"
    "bresk_data_header=34\n"
    "header 1/2:\n"
    "\tsize: 5/5 (compressed/original)\n"
    "\tUnknown 2: 65535 \n"
    "\tUnknown 3: -1 \n"
    "\tUnknown 4: 42 \n"
    "\tHeader End: 305419896 \n"
    "header 2/2:\n"
    "\tsize: 3/3 (compressed/original)\n"
    "\tUnknown 2: 0 \n"
    "\tUnknown 3: 0 \n"
    "\tUnknown 4: 0 \n"
    "\tHeader End: 0 \n"
    "nicht letzter blockBlock Index 1\n"
    "next block: 0x00000000000000BC\n"
    "data block: 0x1122334455667788\n"
    "header end: 00000000\n"
    "longlong=8\n"
    "bresk_block_header=24\n"
    "bresk_data_header=34\n"
    "nicht letzter blockBlock Index -2\n"
    "next block: 0x0000000000000000\n"
    "data block: 0x00000000000000D4\n"
    "header end: ffffffff\n"
    "longlong=8\n"
    "bresk_block_header=24\n"
    "bresk_data_header=34\n"
    "letzter block";

}  // namespace

// No output name is given, so this run covers the report alone. The directory is passed as the
// place to run in, which lets the archive be named by a relative path.
TEST(CommandLine, GoldenReportOfAMultiBlockArchive)
{
    scratch_directory work;
    write_bytes(work.file("golden.bresk"), build_archive(golden_archive()).data);
    const run_result result = run_bresk({"golden.bresk"}, {work.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, golden_report);
    EXPECT_EQ(result.err, "");
}

TEST(CommandLine, UsageWhenNoArchiveIsNamed)
{
    // An empty first argument counts as no archive, even when an output name follows it. Only the
    // first list spells out its type: the element type of the loop's list is deduced from it, as
    // bare braces give none.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {""}, {"", "name"}}) {
        scratch_directory work;
        const run_result result = run_bresk(arguments, {work.path()});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, usage_text);
        EXPECT_EQ(result.err, "");
        // With "name" as the second argument an output could have been started, so the directory
        // must still be empty.
        EXPECT_TRUE(work.list().empty());
    }
}

// Failure to open has status 3, apart from the 2 of a malformed archive, and comes before any
// report, so standard output stays empty. A folder gets a wording of its own instead of a system
// error text.
TEST(CommandLine, ArchivesThatCannotBeOpened)
{
    scratch_directory work;
    std::filesystem::create_directory(work.file("folder.bresk"));
    struct row {
        std::string path;
        std::string err;
    };
    const row rows[] = {
        {"missing.bresk", "bresk: missing.bresk: cannot open the archive: No such file or directory\n"},
        {"folder.bresk", "bresk: folder.bresk: cannot open the archive: it is a directory\n"},
    };
    for (const row& r : rows) {
        const run_result result = run_bresk({r.path}, {work.path()});
        EXPECT_EQ(result.exit_status, 3) << r.path;
        EXPECT_EQ(result.out, "") << r.path;
        EXPECT_EQ(result.err, r.err);
    }
}

// "-v" must be opened as a file, not taken as an option. The second run also names an output,
// which shows that extraction adds nothing to the report and that "--help" in a later place is
// ignored.
TEST(CommandLine, ADashIsPartOfAnOrdinaryPathAndExtraArgumentsChangeNothing)
{
    scratch_directory work;
    write_bytes(work.file("-v"), build_archive(golden_archive()).data);
    const run_result plain = run_bresk({"-v"}, {work.path()});
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.out, golden_report);
    const run_result extra = run_bresk({"-v", "out", "--help", "more"}, {work.path()});
    EXPECT_EQ(extra.exit_status, 0) << extra.err;
    EXPECT_EQ(extra.out, golden_report);
}

TEST(CommandLine, MalformedArchiveKeepsTheReportSoFar)
{
    scratch_directory work;
    byte_vector archive = build_archive(golden_archive()).data;
    // This makes 108 bytes (0x6c): the file header, the block header, one whole entry header and
    // 10 bytes of the next. The second entry header starts at 98 (0x62) and needs 34 bytes, up to
    // 132, hence the numbers in the message.
    archive.resize(40 + 24 + 34 + 10);  // inside the second entry header
    write_bytes(work.file("cut.bresk"), archive);
    const run_result result = run_bresk({"cut.bresk"}, {work.path()});
    EXPECT_EQ(result.exit_status, 2);
    const std::string golden = golden_report;
    // Everything before the second entry's heading must be printed, and nothing of the entry that
    // could not be read whole. Cutting the golden text at that heading keeps the two expectations
    // in step.
    EXPECT_EQ(result.out, golden.substr(0, golden.find("header 2/2:")));
    EXPECT_EQ(result.err,
              "bresk: cut.bresk: entry table of block 0 ends early at 0x6c (needs 34 bytes at "
              "0x62, the file has 108) (not a .bresk archive?)\n");
    EXPECT_EQ(work.list(), std::vector<std::string>{"cut.bresk"});
}

// The format has no signature, so a file that fails in its first block, or
// that points where no file can reach, may be no archive at all: its one
// line ends with a hint. A later block's damage is an archive's, and gets
// none. The status stays 2 and the report what was read.
TEST(CommandLine, AFileThatIsNoArchiveGetsAHint)
{
    const char hint[] = " (not a .bresk archive?)\n";
    byte_vector zip{'P', 'K', 3, 4};
    // Past the first four bytes every 8-byte field reads 0x4141414141414141, an offset far beyond
    // the 300 bytes there are.
    zip.resize(300, 0x41);
    // The signature and the IHDR fields take 29 bytes, and the first block is read from offset 40,
    // so its header comes from the picture bytes after them.
    const byte_vector png = [] {
        byte_vector bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                          0, 0, 1, 0, 0, 0, 1, 0, 8, 6, 0, 0, 0};
        const byte_vector picture = asset_like_bytes(3000, 12, 1.0);
        bytes.insert(bytes.end(), picture.begin(), picture.end());
        return bytes;
    }();
    // Offsets read from plain text are positive, since ASCII leaves the top bit clear, but huge.
    // Eight spaces, for example, give the 0x2020202020202020 that one of the rows sets by hand.
    std::string licence;
    while (licence.size() < 1200)
        licence += "Permission is hereby granted, free of charge, to any person obtaining a copy of this "
                   "software and associated documentation files, to deal in the Software without restriction. ";
    // Its block header spans bytes 40 to 64, its one entry header 64 to 98, and the data follows.
    // The cuts at 50, at 80 and 100 bytes before the end therefore fall in the header, the table
    // and the data in turn.
    const byte_vector one_entry = build_archive(archive_of({stored_entry(filled(500, 'x'))})).data;
    // Applies the change to the plan before the archive is built, so that a row spoils one field
    // and the builder fills in the rest.
    const auto first_block = [](const std::function<void(block_plan&)>& change) {
        archive_plan plan = archive_of({stored_entry(filled(500, 'x')), zlib_entry(text_bytes("second"))});
        change(plan.blocks[0]);
        return build_archive(plan).data;
    };
    // Takes the bytes by value, so each row cuts its own copy and one_entry stays whole for the
    // next.
    const auto cut_to = [](byte_vector bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Two blocks, so that a fault can lie in the second: the first holds
    // the 100 entries a block is read with before the next one's turn.
    const auto second_block = [](const std::function<void(block_plan&)>& change) {
        // With 100 entries to a block, the 101st goes to blocks[1], which the change is then
        // applied to. Without it there would be no second block to index.
        std::vector<entry_plan> entries(100, stored_entry(text_bytes("first")));
        entries.push_back(stored_entry(filled(500, 'y')));
        archive_plan plan = archive_of(std::move(entries));
        change(plan.blocks[1]);
        return build_archive(plan).data;
    };
    const auto second_cut = [&] {
        byte_vector bytes = second_block([](block_plan&) {});
        // The last entry holds 500 bytes, so losing 100 from the end leaves both blocks' headers
        // whole and cuts only data.
        bytes.resize(bytes.size() - 100);
        return bytes;
    }();
    archive_plan negative_count = archive_of({stored_entry(text_bytes("x"))});
    negative_count.total_count = -5;
    struct row {
        const char* what;
        byte_vector file;
        bool hinted;
    };
    // In the second block the size of the offset decides the hint. 0x100000 is past this file but
    // within reach of a larger one, so it gets none. 0x9000000000000000 and 0xF000000000000000
    // have the top bit set, beyond the largest signed 64-bit file offset, and get it.
    std::vector<row> rows = {
        {"an empty file", {}, true},
        {"a zip file", zip, true},
        {"a PNG picture", png, true},
        {"a licence text", text_bytes(licence), true},
        {"an archive cut inside its first block's header", cut_to(one_entry, 50), true},
        {"a negative entry count", build_archive(negative_count).data, true},
        {"an archive cut inside its first entry table", cut_to(one_entry, 80), true},
        {"an archive cut inside its first block's data", cut_to(one_entry, one_entry.size() - 100), true},
        {"first block's data past the end",
         first_block([](block_plan& block) { block.data_block = 0x2020202020202020ull; }), true},
        {"a negative stored size in the first block",
         first_block([](block_plan& block) { block.entries[1].compressed_size = -3; }), true},
        {"first block's data over its own headers",
         first_block([](block_plan& block) {
             // Data placed at offset 0 with a size of 600 would cover the block's own header at 40
             // and its entry table. The entry brings no bytes of its own, only the two sizes.
             block.data_block = 0;
             block.entries = {raw_entry({}, 600, 600)};
         }),
         true},
        {"a first block that links to itself",
         first_block([](block_plan& block) { block.next_block = FIRST_BLOCK_OFFSET; }), true},
        {"a first block that links where no file reaches",
         first_block([](block_plan& block) { block.next_block = 0x8000000000000000ull; }), true},
        {"a second block that links where no file reaches",
         second_block([](block_plan& block) { block.next_block = 0x9000000000000000ull; }), true},
        {"a second block's data past any file",
         second_block([](block_plan& block) { block.data_block = 0xF000000000000000ull; }), true},
        {"an archive cut inside its second block's data", second_cut, false},
        {"a second block's data past the end",
         second_block([](block_plan& block) { block.data_block = 0x100000; }), false},
    };
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    // Not where the program is big-endian: its ELF header reads as a count of
    // 0 and a whole, empty first block, whose link comes from where the build
    // put the section headers, past the end of the file or inside it.
    rows.push_back({"this program", read_bytes(BRESK_PROGRAM), true});
#endif
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), r.file);
        const run_result result = run_bresk({"in.bresk"}, {work.path()});
        EXPECT_EQ(result.exit_status, 2) << result.err;
        EXPECT_EQ(count_of(result.err, "\n"), 1u) << result.err;
        // sizeof counts the closing NUL, so the text to match is the last sizeof hint - 1 = 25
        // bytes. The length is tested first because the subtraction is unsigned and would wrap
        // round on a shorter message.
        const bool hinted = result.err.size() > sizeof hint &&
                            result.err.compare(result.err.size() - (sizeof hint - 1), sizeof hint - 1, hint) == 0;
        EXPECT_EQ(hinted, r.hinted) << result.err;
        // The expected report comes from the test support's own walk over the same bytes, so each
        // row checks how far reading got without a text written out for it.
        EXPECT_EQ(result.out, walk(r.file).report);
        EXPECT_EQ(work.list(), std::vector<std::string>{"in.bresk"});
    }
}

// A report that cannot be written fails a run that would have succeeded,
// or found only damage, with status 5; a failure of its own keeps its status.
// Either way the report's line comes last, once the files are out.
TEST(CommandLine, AReportThatCannotBeWrittenFailsTheRun)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a full device (/dev/full) for standard output";
#endif
    const char report_failed[] = "bresk: standard output: cannot write the report: No space left on device\n";
    // A zlib stream ends with its Adler-32 checksum. Flipping a bit in the last byte leaves the
    // compressed data intact, so all 600 bytes come out and only the checksum disagrees.
    byte_vector bad_checksum = zlib_compress(asset_like_bytes(600, 4));
    bad_checksum.back() ^= 0x01;
    struct row {
        const char* what;
        byte_vector archive;
        std::string output_name;
        int status;
        std::string err;
    };
    // The second row's damage gives way to status 5, while the missing folder keeps its 3. In
    // both, the entry's own line stands before the report's. The name out_b0_0.raw comes from a
    // block whose stored index is 7 in the last row, so names follow the block's position.
    const row rows[] = {
        {"a sound archive", build_archive(golden_archive()).data, "out", 5, report_failed},
        {"a damaged compressed entry",
         build_archive(archive_of({raw_entry(bad_checksum, static_cast<std::int32_t>(bad_checksum.size()), 600)})).data,
         "out", 5,
         std::string("bresk: out_b0_0.raw: damaged compressed data (zlib data error): all 600 bytes produced, checksum "
                     "wrong\n") +
             report_failed},
        {"an output folder that is missing", build_archive(golden_archive()).data, "missing/out", 3,
         std::string("bresk: missing/out_b0_0.raw: cannot create the file: No such file or directory\n") +
             report_failed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), r.archive);
        run_options options{work.path()};
        // Writes to /dev/full fail with "No space left on device", though opening it succeeds, so
        // the failure comes only when the report is written out.
        options.stdout_path = "/dev/full";
        const run_result result = run_bresk({"in.bresk", r.output_name}, options);
        EXPECT_EQ(result.exit_status, r.status);
        EXPECT_EQ(result.err, r.err);
    }
}

#ifndef _WIN32

// `bresk big.bresk out | head -c 10`: the report nobody reads any more does
// not stop the extraction; the run ends with status 5 and the write's cause.
TEST(CommandLine, AReportNobodyReadsDoesNotStopExtraction)
{
    // A report several times larger than a pipe holds.
    std::vector<entry_plan> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back(stored_entry(text_bytes("entry " + std::to_string(i))));
    const archive_plan plan = archive_of(entries);
    const byte_vector archive = build_archive(plan).data;
    const std::string report = walk(archive).report;
    // 128 KiB is twice the usual 64 KiB capacity of a Linux pipe. A report that fitted whole could
    // be written before the reader left, and the run would then see no failure to report.
    ASSERT_GT(report.size(), std::size_t{2} << 16);

    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    run_options options{work.path()};
    // The reader takes 10 bytes and goes, after which writes to the pipe fail.
    options.stdout_pipe_bytes = 10;
    const run_result result = run_bresk({"in.bresk", "out"}, options);
    EXPECT_FALSE(result.timed_out);
    // A process that leaves SIGPIPE at its default action is killed by such a write. An exit
    // status of 5 with the cause "Broken pipe" shows that the program got the error back and ran
    // on to its end.
    EXPECT_EQ(result.exit_status, 5);
    EXPECT_EQ(result.err, "bresk: standard output: cannot write the report: Broken pipe\n");
    EXPECT_EQ(result.out, report.substr(0, 10));
    // The 2000 extracted files and in.bresk itself.
    EXPECT_EQ(work.list().size(), 2001u);
    // Entry i lies in block i / 100 at place i % 100: entry 1234 is out_b12_34.raw. Checking the
    // contents as well as the count shows that files made after the pipe broke are whole.
    for (int i = 0; i < 2000; i += 1)
        ASSERT_EQ(read_bytes(work.file("out_b" + std::to_string(i / 100) + "_" + std::to_string(i % 100) + ".raw")),
                  text_bytes("entry " + std::to_string(i)))
            << i;
}

// The usage text normally ends with status 0, so a lost one must be told apart by the 5 a lost
// report gives. The two rows reach the failure by different ways, a write the device refuses and a
// descriptor that is not open.
TEST(CommandLine, AUsageTextThatCannotBeWrittenFailsTheRun)
{
    struct row {
        const char* what;
        std::string stdout_path;
        bool stdout_closed;
        const char* cause;
    };
    const row rows[] = {
        {"a full device", "/dev/full", false, "No space left on device"},
        {"standard output closed", "", true, "Bad file descriptor"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        run_options options{work.path()};
        options.stdout_path = r.stdout_path;
        options.stdout_closed = r.stdout_closed;
        const run_result result = run_bresk({}, options);
        EXPECT_EQ(result.exit_status, 5);
        EXPECT_EQ(result.err, std::string("bresk: standard output: cannot write the usage text: ") + r.cause + "\n");
    }
}

#endif

TEST(CommandLine, ANegativeEntryCountIsMalformed)
{
    archive_plan plan;
    plan.total_count = -5;
    plan.blocks.resize(1);
    // Both entries are really in the file, so only the count is at fault. They show in the data
    // offset, 40 + 24 + 2 * 34 = 132 or 0x84, though the report lists neither.
    plan.blocks[0].entries = {stored_entry(text_bytes("a")), stored_entry(text_bytes("b"))};
    scratch_directory work;
    write_bytes(work.file("negative.bresk"), build_archive(plan).data);
    const run_result result = run_bresk({"negative.bresk"}, {work.path()});
    EXPECT_EQ(result.exit_status, 2);
    // The count is printed as it was read, and the first block's header follows before the run
    // fails. The text stops there, with no entry heading and no "letzter block".
    EXPECT_EQ(result.out,
              "Found -5 of files/chunks\n"
              "Block Index 0\n"
              "next block: 0x0000000000000000\n"
              "data block: 0x0000000000000084\n"
              "header end: 00000000\n"
              "longlong=8\n"
              "bresk_block_header=24\n"
              "bresk_data_header=34\n");
    EXPECT_EQ(result.err, "bresk: negative.bresk: invalid entry count -5 (not a .bresk archive?)\n");
    EXPECT_EQ(work.list(), std::vector<std::string>{"negative.bresk"});
}
