// Entries too large to hold are inflated through bounded windows with exactly
// the one-shot result, and a damaged header's claim costs a window, not the
// claim: its zeros are a hole in a file, or written out where there is no
// file to extend; archives past 4 GiB are read at their full 64-bit positions.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

void expect_streamed_as_one_shot(const byte_vector& stream, std::size_t room, const std::string& what)
{
    byte_vector whole(room, 0xAA);
    const inflate_result one_shot = inflate_with_zlib(stream.data(), stream.size(), whole.data(), room);
    whole.resize(one_shot.produced);
    for (const inflater_kind kind : {inflater_kind::own, inflater_kind::zlib}) {
        for (const std::size_t window : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE(what + ", window " + std::to_string(window) +
                         (kind == inflater_kind::own ? ", own inflater" : ", zlib"));
            byte_vector out;
            const inflate_result streamed = inflate_through_windows(stream, room, out, window, window, kind);
            EXPECT_EQ(static_cast<int>(streamed.status), static_cast<int>(one_shot.status));
            EXPECT_EQ(streamed.produced, one_shot.produced);
            EXPECT_TRUE(out == whole) << out.size() << " bytes against " << whole.size();
        }
    }
}

}  // namespace

TEST(Streaming, GivesTheOneShotResultOnSoundCutDamagedAndTooLongStreams)
{
    const byte_vector content = asset_like_bytes(50000, 3, 0.1);
    for (const int level : {0, 1, 6, 9}) {
        const byte_vector stream = zlib_compress(content, level);
        const std::string name = "level " + std::to_string(level);
        expect_streamed_as_one_shot(stream, content.size(), name);
        expect_streamed_as_one_shot(stream, content.size() + 1000, name + ", room to spare");
        expect_streamed_as_one_shot(stream, content.size() - 1, name + ", too long by one");
        expect_streamed_as_one_shot(stream, 1000, name + ", far too long");
        expect_streamed_as_one_shot(stream, 0, name + ", no room");
        for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7},
                                         stream.size() / 2, stream.size() - 4, stream.size() - 1})
            expect_streamed_as_one_shot(prefix(stream, length), content.size(), name + ", cut at " + std::to_string(length));
    }
    const byte_vector stream = zlib_compress(content);
    for (std::size_t at = 0; at < stream.size(); at += 97) {
        byte_vector damaged = stream;
        damaged[at] = static_cast<unsigned char>(damaged[at] ^ 0x24);
        expect_streamed_as_one_shot(damaged, content.size(), "flip at " + std::to_string(at));
    }
    expect_streamed_as_one_shot(zlib_compress({}), 0, "empty stream, no room");
    expect_streamed_as_one_shot(zlib_compress({}), 10, "empty stream");
    expect_streamed_as_one_shot(deflate_stream(content, 31), content.size(), "gzip");
    expect_streamed_as_one_shot(deflate_stream(content, -15), content.size(), "raw deflate");
    expect_streamed_as_one_shot(deflate_stream(content, 9, text_bytes("dictionary")), content.size(), "dictionary");
}

TEST(Streaming, TellsAWrongChecksumFromOtherDamage)
{
    const byte_vector content = asset_like_bytes(600, 4);
    const auto check_failed = [&](const byte_vector& stream, std::size_t room) {
        byte_vector out;
        const bool own = inflate_through_windows(stream, room, out, INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE,
                                                 inflater_kind::own).check_failed;
        const bool zlib = inflate_through_windows(stream, room, out, INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE,
                                                  inflater_kind::zlib).check_failed;
        EXPECT_EQ(own, zlib);
        return zlib;
    };
    byte_vector wrong_check = zlib_compress(content);
    wrong_check.back() ^= 0x01;
    EXPECT_TRUE(check_failed(wrong_check, content.size()));
    // All its bytes, but not all the room: damaged data, not only a check.
    EXPECT_FALSE(check_failed(wrong_check, content.size() + 100));
    // A block of the reserved type 3 right after the zlib header.
    const byte_vector bad_block{0x78, 0x9c, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(check_failed(bad_block, content.size()));
    const byte_vector whole = zlib_compress(content);
    EXPECT_FALSE(check_failed(prefix(whole, whole.size() / 2), content.size()));
    EXPECT_FALSE(check_failed(whole, content.size()));
}

// Through the program: the same files and messages whichever way an entry is
// inflated, and a claim of 2 GiB from a stream of a few bytes ends in moments
// with a file of the claimed size, its tail a hole, in a few MiB of memory.
TEST(Streaming, AHugeClaimCostsAWindowNotTheClaim)
{
    const byte_vector content = asset_like_bytes(5000, 6);
    const byte_vector stream = zlib_compress(content);
    const byte_vector damaged = prefix(stream, stream.size() / 2);
    const std::int32_t claim = 0x7FFFFFFF;
    const byte_vector archive = build_archive(archive_of(
        {raw_entry(damaged, static_cast<std::int32_t>(damaged.size()), claim),
         raw_entry(stream, static_cast<std::int32_t>(stream.size()), claim)})).data;

    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    run_options options{work.path()};
    options.stdout_path = "/dev/null";
    const run_result result = run_bresk({"in.bresk", "out"}, options);
    EXPECT_EQ(result.exit_status, 1) << result.err;

    byte_vector expected_head(static_cast<std::size_t>(1) << 16, 0);
    const inflate_result zlib = inflate_with_zlib(damaged.data(), damaged.size(), expected_head.data(), expected_head.size());
    ASSERT_EQ(zlib.status, inflate_status::data_error);
    EXPECT_EQ(result.err, "bresk: out_b0_0.raw: damaged compressed data (zlib data error): " +
                              std::to_string(zlib.produced) + " of 2147483647 bytes recovered, the rest zero-filled\n");
    for (const char* name : {"out_b0_0.raw", "out_b0_1.raw"}) {
        SCOPED_TRACE(name);
        std::ifstream file(work.file(name), std::ios::binary | std::ios::ate);
        EXPECT_EQ(static_cast<long long>(file.tellg()), name[7] == '0' ? claim : static_cast<long long>(content.size()));
        file.seekg(0);
        byte_vector head(name[7] == '0' ? zlib.produced + 100 : content.size());
        file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        byte_vector expected = name[7] == '0' ? prefix(expected_head, zlib.produced) : content;
        if (name[7] == '0')
            expected.resize(head.size(), 0);  // then zeros
        EXPECT_TRUE(head == expected);
    }
#ifndef BRESK_SANITIZED_TESTS
    EXPECT_LE(result.max_rss_kib, emulator_resident_kib() + 64 * 1024);  // beside an emulator's own
#endif
}

// An entry inflated through windows whose stream fills more than one input
// window: each window is read from its own place in the archive, and the
// file holds the content byte for byte.
TEST(Streaming, AStreamLongerThanAWindowIsReadWindowByWindow)
{
    // 70 MiB of short runs of asset-like text between zeros: a stream of about 2 MiB.
    const std::size_t size = std::size_t{70} << 20;
    byte_vector content;
    content.reserve(size);
    for (std::uint32_t run = 0; content.size() < size; ++run) {
        const byte_vector text = asset_like_bytes(3072, run, 0.2);
        content.insert(content.end(), text.begin(), text.end());
        content.resize(content.size() + 65536 - text.size(), 0);
    }
    const byte_vector stream = zlib_compress(content);
    ASSERT_GT(stream.size(), std::size_t{3} << 19);  // 1.5 MiB: many input windows
    const byte_vector next_content = asset_like_bytes(3000, 9);

    scratch_directory work;
    write_bytes(work.file("in.bresk"), build_archive(archive_of({raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                                                           static_cast<std::int32_t>(content.size())),
                                                                 stored_entry(next_content)}))
                                           .data);
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_bytes(work.file("out_b0_0.raw")), content));
    EXPECT_TRUE(same_bytes(read_bytes(work.file("out_b0_1.raw")), next_content));
}

#ifndef _WIN32

namespace {

// A stream cut in half whose entry claims `claim` bytes: what it produced,
// then zeros.
struct cut_stream_entry {
    explicit cut_stream_entry(std::int32_t claimed) : claim(claimed)
    {
        const byte_vector stream = zlib_compress(content);
        const byte_vector cut = prefix(stream, stream.size() / 2);
        archive = build_archive(archive_of({raw_entry(cut, static_cast<std::int32_t>(cut.size()), claimed)})).data;
    }

    // Checks the run's damage line and the bytes of its file against the
    // content: the bytes the line says were recovered, then zeros up to the claim.
    void expect_written(const run_result& result, const byte_vector& file) const
    {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        const std::string start = "bresk: out_b0_0.raw: damaged compressed data (zlib data error): ";
        ASSERT_EQ(result.err.rfind(start, 0), 0u) << result.err;
        const std::size_t recovered = std::stoul(result.err.substr(start.size()));
        EXPECT_EQ(result.err, start + std::to_string(recovered) + " of " + std::to_string(claim) +
                                  " bytes recovered, the rest zero-filled\n");
        EXPECT_GT(recovered, 0u);
        EXPECT_LT(recovered, content.size());
        byte_vector expected = prefix(content, recovered);
        expected.resize(static_cast<std::size_t>(claim), 0);
        EXPECT_TRUE(same_bytes(file, expected));
    }

    const byte_vector content = asset_like_bytes(4 << 20, 13, 0.3);
    std::int32_t claim;
    byte_vector archive;
};

// A claim that passes through a few output windows, and one that passes
// through many.
constexpr std::int32_t claim_in_a_few_windows = 4 << 20;
constexpr std::int32_t claim_in_many_windows = 72 << 20;

}  // namespace

// Nothing can be extended on a FIFO in an output's place: a damaged entry's
// zeros are written to it, up to the claim, after the bytes the stream gave.
TEST(Streaming, ADamagedEntrysZerosAreWrittenToAFifo)
{
    for (const std::int32_t claim : {claim_in_a_few_windows, claim_in_many_windows}) {
        SCOPED_TRACE("claim " + std::to_string(claim));
        const cut_stream_entry entry(claim);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), entry.archive);
        make_fifo(work.file("out_b0_0.raw"));
        run_options options{work.path()};
        byte_vector through_fifo;
        options.while_running = [&](int child) {
            fifo_reader fifo(work.file("out_b0_0.raw"));
            if (!fifo.is_open()) {
                kill(child, SIGKILL);
                return;
            }
            through_fifo = fifo.read_up_to(-1);
        };
        const run_result result = run_bresk({"in.bresk", "out"}, options);
        EXPECT_FALSE(result.timed_out);
        entry.expect_written(result, through_fifo);
    }
}

// In a regular file the zeros of a damaged entry that claims far more than
// its stream gives are a hole: the file has the claimed size, but the disk
// holds little more than the bytes the stream gave.
TEST(Streaming, ADamagedEntrysZerosAreAHoleInARegularFile)
{
    scratch_directory work;
    {
        const std::string probe = work.file("probe");
        write_bytes(probe, {});
        std::filesystem::resize_file(probe, std::uint64_t{64} << 20);
        struct stat status {};
        ASSERT_EQ(stat(probe.c_str(), &status), 0);
        if (static_cast<long long>(status.st_blocks) * 512 >= (1ll << 20))
            GTEST_SKIP() << "the file system of " << work.path() << " makes no holes";
        std::filesystem::remove(probe);
    }
    const cut_stream_entry entry(claim_in_many_windows);
    write_bytes(work.file("in.bresk"), entry.archive);
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    entry.expect_written(result, read_bytes(work.file("out_b0_0.raw")));
    struct stat status {};
    ASSERT_EQ(stat(work.file("out_b0_0.raw").c_str(), &status), 0);
    EXPECT_LT(static_cast<long long>(status.st_blocks) * 512, entry.claim / 4)
        << status.st_blocks << " blocks of 512 bytes for a file of " << status.st_size;
}

#endif

// Block headers and entry data past 4 GiB, in a sparse file whose middle is a
// hole: every position is read and reported in full 64 bits.
TEST(Streaming, AnArchiveOfMoreThan4GiB)
{
    const std::uint64_t far = (std::uint64_t{9} << 29) + 12345;  // 4.5 GiB and a bit
    const byte_vector near_content = asset_like_bytes(3000, 1);
    const byte_vector far_stored = asset_like_bytes(70000, 2, 1.0);
    const byte_vector far_compressed = asset_like_bytes(90000, 3, 0.2);
    std::vector<entry_plan> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back(stored_entry(i == 0 ? near_content : byte_vector{}));
    entries.push_back(stored_entry(far_stored));
    entries.push_back(zlib_entry(far_compressed));
    archive_plan plan = archive_of(std::move(entries));
    plan.blocks[0].next_block = far;
    // Where the second block lands when laid out behind the first; its data
    // region moves with it.
    const built_archive laid_out = build_archive(plan);
    const std::uint64_t shift = far - laid_out.block_offsets[1];
    plan.blocks[1].data_block = laid_out.data_offsets[1] + shift;
    const built_archive built = build_archive(plan);

    scratch_directory work;
    const std::string path = work.file("big.bresk");
    {
        std::ofstream file(path, std::ios::binary);
        const auto split = static_cast<std::ptrdiff_t>(built.block_offsets[1]);
        file.write(reinterpret_cast<const char*>(built.data.data()), split);
        file.seekp(static_cast<std::streamoff>(far));
        file.write(reinterpret_cast<const char*>(built.data.data()) + split,
                   static_cast<std::streamsize>(built.data.size()) - split);
        ASSERT_TRUE(file.good());
    }
    run_options options{work.path()};
    const run_result result = run_bresk({"big.bresk", "out"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("next block: 0x0000000120003039\n"), std::string::npos);
    char data_line[64];
    std::snprintf(data_line, sizeof data_line, "data block: 0x%016llX\n",
                  static_cast<unsigned long long>(laid_out.data_offsets[1] + shift));
    EXPECT_NE(result.out.find(data_line), std::string::npos) << data_line;
    EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), near_content);
    EXPECT_EQ(read_bytes(work.file("out_b1_0.raw")), far_stored);
    EXPECT_EQ(read_bytes(work.file("out_b1_1.raw")), far_compressed);
}
