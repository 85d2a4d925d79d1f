// Writing the entries out: names, contents, damaged streams, limits on file
// size and memory, and the files a failed run leaves behind.
#include "output_file.h"
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

byte_vector concat(byte_vector head, const byte_vector& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::string report_of(const byte_vector& archive)
{
    return walk(archive).report;
}

// Runs bresk on `archive` in a fresh directory with `base` as output name.
struct unpacked {
    scratch_directory directory;
    run_result result;
};

std::unique_ptr<unpacked> unpack(const byte_vector& archive, const std::string& base = "out",
                                 long long file_size_limit = -1)
{
    auto run = std::make_unique<unpacked>();
    write_bytes(run->directory.file("in.bresk"), archive);
    run_options options{run->directory.path()};
    options.file_size_limit = file_size_limit;
    run->result = run_bresk({"in.bresk", base}, options);
    return run;
}

// Why a test cannot run the program under an address space limit here; null
// where it can.
const char* why_no_address_space_limit()
{
#if defined(_WIN32)
    return "needs an address space limit for the child, which Windows does not have";
#elif defined(BRESK_SANITIZED_TESTS)
    return "the sanitizers reserve far more address space than any limit that fits the program";
#else
    // qemu-user takes a guest's RLIMIT_AS and drops it. A limit set on the
    // emulator from the host holds the emulator too, and its loader holds
    // 32 MiB beyond the program's image for the program's brk until the
    // program runs, so any limit that lets the program start leaves it more
    // than 32 MiB: far more than one thread's windows and inflater, or a few
    // threads', ever take.
    if (under_emulator)
        return "under qemu-user no address space limit lets the program start yet holds its own requests: "
               "the guest's RLIMIT_AS is ignored, and a host limit on the emulator leaves the program the "
               "32 MiB that the emulator's loader held while it loaded the program";
    return nullptr;
#endif
}

}  // namespace

TEST(Extract, RoundTripOverSeveralBlocks)
{
    std::vector<byte_vector> contents;
    std::vector<entry_plan> entries;
    for (std::uint32_t i = 0; i < 205; ++i) {
        // Mostly small entries, some large ones among them (large stored
        // entries pass through several windows), and a few empty ones.
        const std::size_t size = i % 10 == 9 ? 0 : i % 25 == 4 ? 300000 + i : 50 + i * 13;
        const byte_vector content = asset_like_bytes(size, i);
        contents.push_back(content);
        entries.push_back(i % 3 == 0 ? stored_entry(content) : zlib_entry(content, static_cast<int>(i % 10)));
    }
    archive_plan plan = archive_of(std::move(entries));
    // Blocks behind the counted entries are read with none and write no file.
    plan.blocks.push_back(block_plan{});
    plan.blocks.push_back(block_plan{});
    const byte_vector archive = build_archive(plan).data;

    auto run = unpack(archive);
    EXPECT_EQ(run->result.exit_status, 0) << run->result.err;
    EXPECT_EQ(run->result.err, "");
    EXPECT_EQ(run->result.out, report_of(archive));

    std::vector<std::string> expected{"in.bresk"};
    const std::uint32_t per_block[] = {100, 100, 5, 0, 0};
    std::uint32_t next = 0;
    for (int block = 0; block < 5; ++block) {
        for (std::uint32_t k = 0; k < per_block[block]; ++k, ++next) {
            const std::string name = "out_b" + std::to_string(block) + "_" + std::to_string(k) + ".raw";
            expected.push_back(name);
            EXPECT_EQ(read_bytes(run->directory.file(name)), contents[next]) << name;
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run->directory.list(), expected);
}

// Stored entries are copied a piece of about 1 MiB at a time: one a little
// longer takes a second, short piece, which must come from where the first
// ended, and the entry after it must start where the long one ends.
TEST(Extract, AStoredEntryLongerThanACopyPieceComesOutWhole)
{
    const byte_vector long_content = asset_like_bytes((1 << 20) + 4321, 31, 1.0);
    const byte_vector next_content = asset_like_bytes(5000, 32, 1.0);
    auto run = unpack(build_archive(archive_of({stored_entry(long_content), stored_entry(next_content)})).data);
    EXPECT_EQ(run->result.exit_status, 0) << run->result.err;
    EXPECT_EQ(run->result.err, "");
    EXPECT_TRUE(same_bytes(read_bytes(run->directory.file("out_b0_0.raw")), long_content));
    EXPECT_TRUE(same_bytes(read_bytes(run->directory.file("out_b0_1.raw")), next_content));
}

TEST(Extract, EntryEdgeCases)
{
    const byte_vector content = asset_like_bytes(3000, 7);
    const byte_vector stream = zlib_compress(content);
    byte_vector bad_checksum = stream;
    bad_checksum.at(bad_checksum.size() - 1) ^= 0x01;  // the Adler-32 trailer
    byte_vector bad_header = stream;
    bad_header.at(1) ^= 0x01;
    const byte_vector truncated = prefix(stream, stream.size() / 2);
    const auto size = static_cast<std::int32_t>(content.size());
    const auto stream_size = [](const byte_vector& bytes) { return static_cast<std::int32_t>(bytes.size()); };

    struct row {
        const char* what;
        entry_plan entry;
        bool damaged;
        // Expected file: its size, and the content it starts with (the rest zeros).
        std::size_t file_size;
        std::size_t content_bytes;
    };
    const byte_vector gzip = deflate_stream(content, 31);
    const byte_vector raw_deflate = deflate_stream(content, -15);
    const byte_vector with_dictionary = deflate_stream(content, 15, text_bytes("model texture"));
    const byte_vector empty_stream = zlib_compress({});
    const row rows[] = {
        {"equal sizes holding a zlib stream are copied", raw_entry(stream, stream_size(stream), stream_size(stream)), false, stream.size(), 0},
        {"both sizes 0", stored_entry({}), false, 0, 0},
        {"original size 0, a stream of content", raw_entry(stream, stream_size(stream), 0), true, 0, 0},
        {"original size 0, a stream of nothing", raw_entry(empty_stream, stream_size(empty_stream), 0), false, 0, 0},
        {"compressed size 0", raw_entry({}, 0, 100), true, 100, 0},
        {"bytes after the end of the stream", raw_entry(concat(stream, text_bytes("trailing")), stream_size(stream) + 8, size), false, content.size(), content.size()},
        {"original size shorter than the stream", raw_entry(stream, stream_size(stream), 1000), true, 1000, 1000},
        {"original size longer than the stream", raw_entry(stream, stream_size(stream), size + 500), false, content.size(), content.size()},
        {"bad checksum", raw_entry(bad_checksum, stream_size(bad_checksum), size), true, content.size(), content.size()},
        {"bad header", raw_entry(bad_header, stream_size(bad_header), size), true, content.size(), 0},
        {"gzip stream", raw_entry(gzip, stream_size(gzip), size), true, content.size(), 0},
        {"raw deflate stream", raw_entry(raw_deflate, stream_size(raw_deflate), size), true, content.size(), 0},
        {"preset dictionary", raw_entry(with_dictionary, stream_size(with_dictionary), size), true, content.size(), 0},
    };
    std::vector<entry_plan> entries;
    for (const row& r : rows)
        entries.push_back(r.entry);
    entries.push_back(raw_entry(truncated, stream_size(truncated), size));
    auto run = unpack(build_archive(archive_of(entries)).data);
    EXPECT_EQ(run->result.exit_status, 1) << run->result.err;

    std::size_t damaged = 0;
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        const row& r = rows[k];
        SCOPED_TRACE(r.what);
        const std::string name = "out_b0_" + std::to_string(k) + ".raw";
        const byte_vector file = read_bytes(run->directory.file(name));
        ASSERT_EQ(file.size(), r.file_size);
        if (k == 0) {
            EXPECT_EQ(file, stream);
            continue;
        }
        EXPECT_EQ(prefix(file, r.content_bytes), prefix(content, r.content_bytes));
        EXPECT_EQ(byte_vector(file.begin() + static_cast<std::ptrdiff_t>(r.content_bytes), file.end()),
                  byte_vector(r.file_size - r.content_bytes, 0));
        EXPECT_EQ(run->result.err.find("bresk: " + name + ": ") != std::string::npos, r.damaged)
            << run->result.err;
        damaged += r.damaged ? 1 : 0;
    }

    // A truncated stream keeps what it produced, exactly, and says how much.
    const std::string name = "out_b0_" + std::to_string(std::size(rows)) + ".raw";
    const byte_vector file = read_bytes(run->directory.file(name));
    const std::string line_start = "bresk: " + name + ": damaged compressed data (zlib data error): ";
    const auto at = run->result.err.find(line_start);
    ASSERT_NE(at, std::string::npos) << run->result.err;
    const std::size_t recovered = std::stoul(run->result.err.substr(at + line_start.size()));
    EXPECT_GT(recovered, 0u);
    EXPECT_LT(recovered, content.size());
    EXPECT_NE(run->result.err.find(std::to_string(recovered) + " of 3000 bytes recovered, the rest zero-filled\n", at), std::string::npos);
    ASSERT_EQ(file.size(), content.size());
    EXPECT_EQ(prefix(file, recovered), prefix(content, recovered));
    EXPECT_EQ(byte_vector(file.begin() + static_cast<std::ptrdiff_t>(recovered), file.end()),
              byte_vector(content.size() - recovered, 0));

    EXPECT_EQ(count_of(run->result.err, "\n"), damaged + 1);
    EXPECT_NE(run->result.err.find("out_b0_6.raw: the stream inflates to more than the entry's 1000 bytes (zlib buffer error): the file holds its first 1000\n"),
              std::string::npos);
}

TEST(Extract, BaseNames)
{
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("one"))})).data;
    struct row {
        const char* base;
        const char* file;
    };
    const row rows[] = {{"", "_b0_0.raw"}, {"sub/name", "sub/name_b0_0.raw"}, {"-x", "-x_b0_0.raw"}};
    for (const row& r : rows) {
        scratch_directory work;
        std::filesystem::create_directory(work.file("sub"));
        write_bytes(work.file("in.bresk"), archive);
        const run_result result = run_bresk({"in.bresk", r.base}, {work.path()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_bytes(work.file(r.file)), text_bytes("one")) << r.base;
    }

    // No arguments beyond the archive: the default name.
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    EXPECT_EQ(run_bresk({"in.bresk"}, {work.path()}).exit_status, 0);
    EXPECT_EQ(read_bytes(work.file("unpacked_b0_0.raw")), text_bytes("one"));
}

// Blocks are numbered in the order the chain is followed; the index their
// headers hold is only reported.
TEST(Extract, OutputNamesFollowTheChainNotTheBlockIndex)
{
    std::vector<entry_plan> entries;
    for (int i = 0; i < 102; ++i)
        entries.push_back(zlib_entry(text_bytes("entry " + std::to_string(i))));
    archive_plan plan = archive_of(std::move(entries));
    ASSERT_EQ(plan.blocks.size(), 2u);
    plan.blocks[0].block_index = 7;
    plan.blocks[1].block_index = 3;
    auto run = unpack(build_archive(plan).data);
    EXPECT_EQ(run->result.exit_status, 0) << run->result.err;
    std::vector<std::string> expected{"in.bresk", "out_b1_0.raw", "out_b1_1.raw"};
    for (int k = 0; k < 100; ++k)
        expected.push_back("out_b0_" + std::to_string(k) + ".raw");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run->directory.list(), expected);
    EXPECT_EQ(read_bytes(run->directory.file("out_b0_99.raw")), text_bytes("entry 99"));
    EXPECT_EQ(read_bytes(run->directory.file("out_b1_1.raw")), text_bytes("entry 101"));
}

// An empty last entry takes nothing after its 12 prefix bytes, so its data
// ends exactly where the file does: a sound archive all the same.
TEST(Extract, AnEmptyLastEntryEndingTheFile)
{
    const byte_vector content = asset_like_bytes(700, 5);
    // A second block holds entries only once the first has its 100.
    std::vector<entry_plan> hundred_and_one(100, stored_entry(text_bytes("abc")));
    hundred_and_one.push_back(stored_entry({}));
    const archive_plan two_blocks = archive_of(hundred_and_one);
    struct row {
        const char* what;
        archive_plan plan;
        std::vector<std::pair<std::string, byte_vector>> files;
    };
    const row rows[] = {
        {"the only entry", archive_of({stored_entry({})}), {{"out_b0_0.raw", {}}}},
        {"after a stored entry", archive_of({stored_entry(text_bytes("abc")), stored_entry({})}),
         {{"out_b0_0.raw", text_bytes("abc")}, {"out_b0_1.raw", {}}}},
        {"after a compressed entry", archive_of({zlib_entry(content), stored_entry({})}),
         {{"out_b0_0.raw", content}, {"out_b0_1.raw", {}}}},
        {"alone in the last block", two_blocks, {{"out_b0_99.raw", text_bytes("abc")}, {"out_b1_0.raw", {}}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const built_archive built = build_archive(r.plan);
        std::uint64_t last_region_size = 0;
        for (const entry_plan& entry : r.plan.blocks.back().entries)
            last_region_size += 12 + entry.stored.size();
        ASSERT_EQ(built.data.size(), built.data_offsets.back() + last_region_size);
        ASSERT_EQ(r.plan.blocks.back().entries.back().compressed_size, 0);
        ASSERT_EQ(r.plan.blocks.back().entries.back().original_size, 0);

        auto run = unpack(built.data);
        EXPECT_EQ(run->result.exit_status, 0) << run->result.err;
        EXPECT_EQ(run->result.err, "");
        for (const auto& file : r.files)
            EXPECT_EQ(read_bytes(run->directory.file(file.first)), file.second) << file.first;
        EXPECT_EQ(run->directory.list().size(), 1 + count_of(run->result.out, "\tHeader End"));
    }
}

// An entry of stored size 0 needs nothing of the file, not even its 12-byte
// prefix: archives whose last such prefixes are cut off lose nothing.
TEST(Extract, EmptyEntriesNeedNoBytesOfTheFile)
{
    const byte_vector whole = build_archive(archive_of(
        {stored_entry(text_bytes("abc")), stored_entry({}), raw_entry({}, 0, 5)})).data;
    for (const std::size_t cut : {std::size_t{0}, std::size_t{6}, std::size_t{12}, std::size_t{24}}) {
        SCOPED_TRACE("the last " + std::to_string(cut) + " bytes cut off");
        auto run = unpack(byte_vector(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)));
        // The third entry claims 5 bytes from no stream: damaged, zero-filled.
        EXPECT_EQ(run->result.exit_status, 1) << run->result.err;
        EXPECT_EQ(run->result.err, "bresk: out_b0_2.raw: damaged compressed data (zlib data error): "
                                   "0 of 5 bytes recovered, the rest zero-filled\n");
        EXPECT_EQ(read_bytes(run->directory.file("out_b0_0.raw")), text_bytes("abc"));
        EXPECT_EQ(read_bytes(run->directory.file("out_b0_1.raw")), byte_vector{});
        EXPECT_EQ(read_bytes(run->directory.file("out_b0_2.raw")), byte_vector(5, 0));
    }
    // One byte more and the first entry's own bytes are cut: malformed.
    auto run = unpack(byte_vector(whole.begin(), whole.end() - 25));
    EXPECT_EQ(run->result.exit_status, 2);
    EXPECT_EQ(run->directory.list(), std::vector<std::string>{"in.bresk"});
}

TEST(Extract, AMissingFolderFailsBeforeAnyFileWithTheWholeReport)
{
    const byte_vector archive =
        build_archive(archive_of({stored_entry(text_bytes("a")), zlib_entry(text_bytes("b"))})).data;
    auto run = unpack(archive, "missing/out");
    EXPECT_EQ(run->result.exit_status, 3);
    EXPECT_EQ(run->result.out, report_of(archive));
    EXPECT_EQ(run->result.err,
              "bresk: missing/out_b0_0.raw: cannot create the file: No such file or directory\n");
    EXPECT_EQ(run->directory.list(), std::vector<std::string>{"in.bresk"});
}

TEST(Extract, AFileThatCannotBeCreatedMidwayKeepsTheEarlierOnes)
{
    std::vector<entry_plan> entries;
    for (int i = 0; i < 5; ++i)
        entries.push_back(zlib_entry(text_bytes("content " + std::to_string(i))));
    scratch_directory work;
    write_bytes(work.file("in.bresk"), build_archive(archive_of(entries)).data);
    std::filesystem::create_directory(work.file("out_b0_2.raw"));
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.err.rfind("bresk: out_b0_2.raw: cannot create the file: ", 0), 0u) << result.err;
    EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", "out_b0_0.raw", "out_b0_1.raw", "out_b0_2.raw"}));
    EXPECT_EQ(read_bytes(work.file("out_b0_1.raw")), text_bytes("content 1"));
}

TEST(Extract, AFailedWriteEndsTheRun)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a file size limit for the child, which Windows does not have";
#endif
    const byte_vector big = asset_like_bytes(200000, 1);
    const byte_vector archive =
        build_archive(archive_of({stored_entry(text_bytes("small")), zlib_entry(big), stored_entry(big)})).data;
    auto run = unpack(archive, "out", 100000);
    EXPECT_EQ(run->result.exit_status, 5);
    EXPECT_EQ(run->result.err, "bresk: out_b0_1.raw: cannot write the file: File too large\n");
    EXPECT_EQ(read_bytes(run->directory.file("out_b0_0.raw")), text_bytes("small"));
    EXPECT_FALSE(std::filesystem::exists(run->directory.file("out_b0_2.raw")));
}

#ifndef _WIN32

// A file size limit (`ulimit -f`), with SIGXFSZ at its default action as a
// shell leaves it, fails the write like a full disk: status 5, one line, and
// the entry that failed leaves no file; the files before it stay.
TEST(Extract, AFileSizeLimitFailsTheEntryAndLeavesNoPartOfIt)
{
    constexpr long long limit = 100000;
    const byte_vector big = asset_like_bytes(200000, 5, 0.3);
    const byte_vector cut_stream = prefix(zlib_compress(asset_like_bytes(5000, 6)), 1000);
    struct row {
        const char* what;
        entry_plan entry;
    };
    const row rows[] = {
        {"a stored entry copied past the limit", stored_entry(big)},
        {"an inflated entry written past the limit", zlib_entry(big)},
        {"a damaged entry zero-filled past the limit",
         raw_entry(cut_stream, static_cast<std::int32_t>(cut_stream.size()), 200000)},
    };
    for (const row& r : rows) {
        for (const int processors : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (processors == 1 ? ", one processor" : ""));
            scratch_directory work;
            write_bytes(work.file("in.bresk"), build_archive(archive_of(
                                                   {stored_entry(text_bytes("small")), r.entry, stored_entry(text_bytes("after"))}))
                                                   .data);
            run_options options{work.path()};
            options.file_size_limit = limit;
            options.processors = processors;
            const run_result result = run_bresk({"in.bresk", "out"}, options);
            EXPECT_EQ(result.exit_status, 5);
            EXPECT_EQ(result.err, "bresk: out_b0_1.raw: cannot write the file: File too large\n");
            EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", "out_b0_0.raw"}));
            EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("small"));
        }
    }
}

#endif

// Memory is had once per thread, for its windows and its inflater, whatever
// an entry claims. Under an address space limit that leaves too little for
// them, the run ends with status 4 and one line, and leaves no file. The
// limit is found by lowering it until the run no longer succeeds: the first
// failure on the way down must be that one, not a crash or another status.
TEST(Extract, AMemoryRequestThatFailsEndsTheRun)
{
    if (const char* reason = why_no_address_space_limit())
        GTEST_SKIP() << reason;
    // A short stream of zeros whose entry claims 60 MiB once inflated: its
    // claim must cost a window, not 60 MiB.
    const byte_vector stream = zlib_compress(filled(4096, 0));
    const std::int32_t claimed = 60 << 20;
    const byte_vector archive =
        build_archive(archive_of({zlib_entry(text_bytes("first")),
                                  raw_entry(stream, static_cast<std::int32_t>(stream.size()), claimed)}))
            .data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    run_options options{work.path()};
    options.processors = 1;
    run_result result;
    long long limit = 24ll << 20;
    for (; limit > (1ll << 20); limit -= 256ll << 10) {
        remove_all_but(work, "in.bresk");
        options.address_space_limit = limit;
        result = run_bresk({"in.bresk", "out"}, options);
        if (result.exit_status != 0)
            break;
    }
    SCOPED_TRACE("address space limit " + std::to_string(limit));
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_EQ(result.err.rfind("bresk: in.bresk: cannot obtain ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" entry 0 of block 0\n"), std::string::npos) << result.err;
    EXPECT_EQ(count_of(result.err, "\n"), 1u) << result.err;
    EXPECT_EQ(result.out, report_of(archive));
    EXPECT_EQ(work.list(), std::vector<std::string>{"in.bresk"});
}

// Every address space limit that one thread unpacks an archive under gives
// the same on every thread count: each thread costs its windows and its
// stack, and only the threads that can be had start, so a run on many
// processors writes every file as one does. The limits tried go from the
// lowest that fits one thread (in steps of 256 KiB) to 64 MiB above it:
// where a few threads fit, the ones that started must not take the memory
// that the others need.
TEST(Extract, AMemoryLimitThatFitsOneThreadGivesTheOneThreadResultOnAll)
{
    if (const char* reason = why_no_address_space_limit())
        GTEST_SKIP() << reason;
    std::vector<entry_plan> plan;
    std::vector<byte_vector> contents;
    for (int i = 0; i < 40; ++i) {
        contents.push_back(asset_like_bytes(150000, static_cast<unsigned>(i), 0.3));
        plan.push_back(zlib_entry(contents.back()));
    }
    const byte_vector archive = build_archive(archive_of(std::move(plan))).data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    const auto clear_outputs = [&] { remove_all_but(work, "in.bresk"); };
    run_options options{work.path()};
    options.processors = 1;
    long long fits = -1;
    for (long long limit = 32ll << 20; limit > (4ll << 20); limit -= 256ll << 10) {
        clear_outputs();
        options.address_space_limit = limit;
        if (run_bresk({"in.bresk", "out"}, options).exit_status != 0)
            break;
        fits = limit;
    }
    ASSERT_GT(fits, 0) << "no limit tried fits the program on one thread";
    ASSERT_LT(fits, 32ll << 20) << "the largest limit tried is not the smallest that fits";
    for (long long limit = fits; limit <= fits + (64ll << 20); limit += 2ll << 20) {
        for (const int processors : {2, 0}) {
            SCOPED_TRACE("address space limit " + std::to_string(limit) +
                         (processors == 0 ? ", all processors" : ", two processors"));
            clear_outputs();
            options.processors = processors;
            options.address_space_limit = limit;
            const run_result result = run_bresk({"in.bresk", "out"}, options);
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            for (int i = 0; i < 40; ++i) {
                const std::string name = "out_b0_" + std::to_string(i) + ".raw";
                EXPECT_TRUE(same_bytes(read_bytes(work.file(name)), contents[static_cast<std::size_t>(i)])) << name;
            }
        }
    }
}

// The same with two streams large enough to take helper threads, whose
// chunks need memory of their own: at every limit from just below the one
// that fits one thread to well past what every helper's chunks take, three
// processors give the status, the messages and the files of one.
TEST(Extract, AMemoryLimitGivesTheOneThreadResultWithLargeStreams)
{
    if (const char* reason = why_no_address_space_limit())
        GTEST_SKIP() << reason;
    // Each stream of over 8 MiB: few matches, so that inflating is quick.
    std::vector<byte_vector> contents{asset_like_bytes(10500000, 11, 0.8), asset_like_bytes(10000000, 12, 0.8)};
    const byte_vector archive = build_archive(archive_of({zlib_entry(contents[0]), zlib_entry(text_bytes("between")),
                                                          zlib_entry(contents[1])}))
                                    .data;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    const auto clear_outputs = [&] { remove_all_but(work, "in.bresk"); };
    // What a run leaves: its status, its messages and its files' bytes.
    const auto run_at = [&](long long limit, int processors) {
        clear_outputs();
        run_options options{work.path()};
        options.processors = processors;
        options.address_space_limit = limit;
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        std::string outcome = std::to_string(result.exit_status) + " " + result.err;
        for (const std::string& name : work.list())
            if (name != "in.bresk") {
                const byte_vector bytes = read_bytes(work.file(name));
                outcome += " " + name + ":" +
                           std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
            }
        return std::make_pair(result.exit_status, outcome);
    };
    long long fits = -1;
    for (long long limit = 48ll << 20; limit > (4ll << 20); limit -= 1ll << 20) {
        if (run_at(limit, 1).first != 0)
            break;
        fits = limit;
    }
    ASSERT_GT(fits, 0) << "no limit tried fits the program on one thread";
    ASSERT_LT(fits, 48ll << 20) << "the largest limit tried is not the smallest that fits";
    for (long long limit = fits - (2ll << 20); limit <= fits + (48ll << 20); limit += 512ll << 10) {
        SCOPED_TRACE("address space limit " + std::to_string(limit));
        const std::string one = run_at(limit, 1).second;
        EXPECT_EQ(run_at(limit, 3).second, one);
        if (::testing::Test::HasFailure())
            break;
    }
    clear_outputs();
}

TEST(Extract, InvalidOriginalSizeIsMalformed)
{
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("kept")),
                                                          raw_entry(text_bytes("xx"), 2, -7),
                                                          stored_entry(text_bytes("never"))}))
                                    .data;
    auto run = unpack(archive);
    EXPECT_EQ(run->result.exit_status, 2);
    EXPECT_EQ(run->result.err, "bresk: in.bresk: entry 1 of block 0 has an invalid original size -7\n");
    EXPECT_EQ(run->directory.list(), (std::vector<std::string>{"in.bresk", "out_b0_0.raw"}));
}

TEST(Extract, ASecondRunOverwrites)
{
    scratch_directory work;
    write_bytes(work.file("long.bresk"), build_archive(archive_of({zlib_entry(asset_like_bytes(5000, 2))})).data);
    write_bytes(work.file("short.bresk"), build_archive(archive_of({stored_entry(text_bytes("short"))})).data);
    EXPECT_EQ(run_bresk({"long.bresk", "x"}, {work.path()}).exit_status, 0);
    EXPECT_EQ(read_bytes(work.file("x_b0_0.raw")).size(), 5000u);
    EXPECT_EQ(run_bresk({"short.bresk", "x"}, {work.path()}).exit_status, 0);
    EXPECT_EQ(read_bytes(work.file("x_b0_0.raw")), text_bytes("short"));
}

namespace {

struct counting_observer : extract_observer {
    void entry_written(const written_entry&) override { ++written; }
    void bytes_written(std::uint64_t total) override { bytes = total; }
    int written = 0;
    std::uint64_t bytes = 0;
};

// While one lives, stored entries are copied through a window, as where
// the kernel does not copy between the two files, or in the kernel, through
// a pipe as on a local file system or by the file system as between files
// of a network folder, whatever file system the test is on.
class kernel_copies_made_as {
public:
    explicit kernel_copies_made_as(kernel_copies way) { make_kernel_copies(way); }
    ~kernel_copies_made_as() { make_kernel_copies(kernel_copies::where_the_files_are); }
    kernel_copies_made_as(const kernel_copies_made_as&) = delete;
    kernel_copies_made_as& operator=(const kernel_copies_made_as&) = delete;
};

constexpr kernel_copies every_way[] = {kernel_copies::never, kernel_copies::through_a_pipe,
                                       kernel_copies::by_the_file_system};

std::string way_name(kernel_copies way)
{
    return way == kernel_copies::never ? "through the window"
                                       : way == kernel_copies::through_a_pipe ? "through a pipe" : "by the file system";
}

}  // namespace

// Stored entries come out the same whether the kernel copies them or they
// pass through the input window: empty, one byte, a window and either side
// of it, and several windows, on one thread and on several, and the
// progress counts every byte either way.
TEST(Extract, StoredEntriesComeOutTheSameCopiedInTheKernelOrNot)
{
    std::vector<byte_vector> contents;
    std::vector<entry_plan> plan;
    std::uint64_t total = 0;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, INPUT_WINDOW_SIZE - 1, INPUT_WINDOW_SIZE,
                                   OUTPUT_WINDOW_SIZE + 1, 3 * OUTPUT_WINDOW_SIZE + 7}) {
        contents.push_back(asset_like_bytes(size, static_cast<std::uint32_t>(size), 1.0));
        plan.push_back(stored_entry(contents.back()));
        total += size;
    }
    const byte_vector archive = build_archive(archive_of(std::move(plan))).data;
    for (const kernel_copies way : every_way) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(way_name(way) + ", threads " + std::to_string(threads));
            const kernel_copies_made_as copies(way);
            scratch_directory work;
            write_bytes(work.file("in.bresk"), archive);
            std::ostringstream report;
            const bresk_archive walked(work.file("in.bresk"), report);
            counting_observer observer;
            const stop_flag never;
            EXPECT_EQ(extract_all(walked, work.file("out"), observer, never, threads), extraction_end::complete);
            EXPECT_EQ(observer.written, static_cast<int>(contents.size()));
            for (std::size_t i = 0; i < contents.size(); ++i)
                EXPECT_TRUE(same_bytes(read_bytes(work.file(output_name(static_cast<int>(i)))), contents[i])) << i;
            // The last tick may come before the last entry's bytes; the
            // count never passes them.
            EXPECT_LE(observer.bytes, total);
        }
    }
}

// Entry bytes are read when the entry is written: an archive cut short by
// another program after the walk fails that entry as cut (status 2), keeps
// the files before it and leaves none from it on, at every thread count.
TEST(Extract, AnArchiveCutShortAfterTheWalkFailsTheEntryBeingRead)
{
    const byte_vector big = asset_like_bytes(1 << 20, 9, 0.3);
    const entry_plan kinds[] = {zlib_entry(big), stored_entry(big)};
    for (const entry_plan& cut_entry : kinds) {
        for (const unsigned threads : {1u, 2u, 8u}) {
            // A stored entry is copied in the kernel where it can be, else
            // through the input window: the cut is met either way.
            for (const kernel_copies way : every_way) {
                const bool stored = cut_entry.compressed_size == cut_entry.original_size;
                if (way != kernel_copies::through_a_pipe && !stored)
                    continue;
                SCOPED_TRACE(std::string(stored ? "stored" : "compressed") + ", threads " + std::to_string(threads) +
                             ", " + way_name(way));
                const kernel_copies_made_as copies(way);
                scratch_directory work;
                const std::string path = work.file("in.bresk");
                const built_archive built = build_archive(archive_of(
                    {stored_entry(text_bytes("first")), cut_entry, stored_entry(text_bytes("after"))}));
                write_bytes(path, built.data);
                std::ostringstream report;
                const bresk_archive archive(path, report);
                // Halfway through the second entry's stored bytes.
                const std::uint64_t cut = built.data_offsets[0] + 12 + 5 + 12 +
                                          static_cast<std::uint64_t>(cut_entry.compressed_size) / 2;
                std::filesystem::resize_file(path, cut);

                counting_observer observer;
                try {
                    const stop_flag never;
                    extract_all(archive, work.file("out"), observer, never, threads);
                    ADD_FAILURE() << "an entry was written from a file cut short";
                } catch (const bresk_error& error) {
                    EXPECT_EQ(error.code(), ERR_BAD_ARCHIVE);
                    EXPECT_EQ(error.exit_status(), 2);
                    EXPECT_EQ(error.path(), path);
                    EXPECT_EQ(error.cause().rfind("data of entry 1 of block 0 ends early at " + hex(cut), 0), 0u)
                        << error.cause();
                }
                EXPECT_EQ(observer.written, 1);
                EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
                EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", "out_b0_0.raw"}));
            }
        }
    }
}

namespace {

// zlib's memory, failing from the `succeeding + 1`-th request on.
int allocations_left = 0;
void* failing_allocate(void*, unsigned items, unsigned size)
{
    return allocations_left-- > 0 ? std::calloc(items, size) : nullptr;
}
void release(void*, void* address)
{
    std::free(address);
}

}  // namespace

// zlib that cannot have its working memory is not damaged data: the entry
// fails as out of memory (status 4) and leaves no file, whether the state
// (its first request) or the history window is refused. zlib wants the
// window only for a stream that takes more than one call, so the second case
// inflates through a small output window.
TEST(Extract, ZlibWithoutItsMemoryIsOutOfMemory)
{
    scratch_directory work;
    write_bytes(work.file("in.bresk"),
                build_archive(archive_of({zlib_entry(asset_like_bytes(OUTPUT_WINDOW_SIZE * 2, 4, 0.2))})).data);
    std::ostringstream report;
    const bresk_archive archive(work.file("in.bresk"), report);
    const stop_check never = [] { return false; };
    for (const int succeeding : {0, 1}) {
        SCOPED_TRACE(std::to_string(succeeding) + " requests granted");
        allocations_left = succeeding;
        entry_workspace workspace(INPUT_WINDOW_SIZE, succeeding == 0 ? OUTPUT_WINDOW_SIZE : 4096,
                                  std::make_unique<zlib_inflater>(zlib_allocator{failing_allocate, release}));
        written_file written;
        try {
            extract_entry(*archive.blocks()[0], 0, work.file("out.raw"), workspace, never, written);
            ADD_FAILURE() << "an entry was written without zlib's memory";
        } catch (const bresk_error& error) {
            EXPECT_EQ(error.exit_status(), 4);
            EXPECT_EQ(error.cause(), "cannot obtain the inflater's working memory to inflate entry 0 of block 0");
        }
        // What a run does at its end: where files cannot be nameless (on
        // Windows), the entry's hidden name had its lock file made.
        release_hidden_name_claims();
        EXPECT_EQ(work.list(), std::vector<std::string>{"in.bresk"});
    }
}

// Where the archive's own identity could not be read, no existing name is
// replaced on a guess that it is not the archive; a new name is made as ever.
TEST(Extract, AnArchiveOfUnknownIdentityReplacesNothing)
{
    scratch_directory work;
    write_bytes(work.file("old.raw"), text_bytes("old"));
    const file_identity unknown;
    try {
        output_file output(work.file("old.raw"), unknown);
        ADD_FAILURE() << "an existing name was opened for its replacement";
    } catch (const bresk_error& error) {
        EXPECT_EQ(error.exit_status(), 3);
        EXPECT_EQ(error.cause(), "cannot tell whether it is the archive being unpacked: the archive's identity is unknown");
    }
    EXPECT_EQ(read_bytes(work.file("old.raw")), text_bytes("old"));
    output_file fresh(work.file("new.raw"), unknown);
    fresh.write(text_bytes("new").data(), 3);
    fresh.close();
    release_hidden_name_claims();
    EXPECT_EQ(read_bytes(work.file("new.raw")), text_bytes("new"));
}
