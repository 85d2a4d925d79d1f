// The words of the lines on standard error: what each kind of damage is
// called, and the status it ends the run with.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

// What the lines on standard error say about damage.
TEST(Messages, MessagesSayWhatHappened)
{
    const byte_vector content = asset_like_bytes(600, 4);
    byte_vector bad_checksum = zlib_compress(content);
    bad_checksum.back() ^= 0x01;  // the Adler-32 trailer
    // A stream that ends long before its claim and whose checksum is wrong as
    // well: most of the file is zeros, so it is not a checksum that failed
    // over bytes all produced.
    byte_vector short_bad_checksum = zlib_compress(asset_like_bytes(1000, 5));
    short_bad_checksum.back() ^= 0x01;
    const auto short_size = static_cast<std::int32_t>(short_bad_checksum.size());
    const std::int32_t windowed_claim = 72 << 20;  // through many output windows

    // Each case once within one window and once across many: a stream that
    // goes on past its entry, one cut inside its last block or check with
    // every byte of the entry given, and one whose data turns bad (a block of
    // the reserved type 3) right after the entry's last byte.
    const auto entry_of = [](const byte_vector& stream, std::size_t original) {
        return build_archive(archive_of({raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                                   static_cast<std::int32_t>(original))}))
            .data;
    };
    const byte_vector small_content = asset_like_bytes(3000, 6, 0.2);
    const byte_vector large_content = asset_like_bytes(3 << 20, 7, 0.2);
    const byte_vector small_stream = zlib_compress(small_content);
    const byte_vector large_stream = zlib_compress(large_content);
    const auto stored_blocks_then_bad = [](const byte_vector& bytes) {
        byte_vector stream{0x78, 0x01};
        for (std::size_t at = 0; at < bytes.size(); at += 65535) {
            const std::size_t length = std::min<std::size_t>(65535, bytes.size() - at);
            const auto low = static_cast<unsigned char>(length & 0xFF);
            const auto high = static_cast<unsigned char>(length >> 8);
            stream.insert(stream.end(), {0x00, low, high, static_cast<unsigned char>(~low), static_cast<unsigned char>(~high)});
            stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        stream.push_back(0x07);  // final block of type 3
        return stream;
    };

    // The second block header one byte into the first.
    archive_plan overlapping_header;
    overlapping_header.blocks.resize(1);
    overlapping_header.blocks[0].next_block = 0x29;
    byte_vector overlapping_header_bytes = build_archive(overlapping_header).data;
    overlapping_header_bytes.resize(overlapping_header_bytes.size() + 16);

    // An entry whose data region starts inside its own block header, its
    // stored bytes running to the end of the file.
    archive_plan overlapping_data = archive_of({raw_entry(filled(40, 'x'), 90, 90)});
    overlapping_data.blocks[0].data_block = 0x30;
    const byte_vector overlapping_data_bytes = build_archive(overlapping_data).data;

    archive_plan data_past_end = archive_of({stored_entry(filled(3000, 'd'))});
    data_past_end.blocks[0].data_block = 0x2020202020202020;
    byte_vector data_past_end_bytes = build_archive(data_past_end).data;
    data_past_end_bytes.resize(512);

    archive_plan header_past_end = archive_of({stored_entry(text_bytes("x"))});
    header_past_end.blocks[0].next_block = 0x4000;
    const byte_vector header_past_end_bytes = build_archive(header_past_end).data;

    struct row {
        const char* what;
        byte_vector archive;
        int status;
        std::string err;
    };
    const row rows[] = {
        {"a stream whole but for its checksum",
         build_archive(archive_of({raw_entry(bad_checksum, static_cast<std::int32_t>(bad_checksum.size()), 600)})).data, 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): all 600 bytes produced, checksum wrong\n"},
        {"a stream far shorter than its claim, its checksum wrong",
         build_archive(archive_of({raw_entry(short_bad_checksum, short_size, 5000)})).data, 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): 1000 of 5000 bytes recovered, the rest "
         "zero-filled\n"},
        {"the same, inflated through windows",
         build_archive(archive_of({raw_entry(short_bad_checksum, short_size, windowed_claim)})).data, 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): 1000 of " + std::to_string(windowed_claim) +
             " bytes recovered, the rest zero-filled\n"},
        {"a stream longer than its entry", entry_of(small_stream, 1000), 1,
         "bresk: out_b0_0.raw: the stream inflates to more than the entry's 1000 bytes (zlib buffer error): the file "
         "holds its first 1000\n"},
        {"the same, through windows", entry_of(large_stream, 2 << 20), 1,
         "bresk: out_b0_0.raw: the stream inflates to more than the entry's 2097152 bytes (zlib buffer error): the "
         "file holds its first 2097152\n"},
        {"a stream cut in its check, every byte given", entry_of(prefix(small_stream, small_stream.size() - 4), 3000), 1,
         "bresk: out_b0_0.raw: the stream is cut short (zlib buffer error): the file holds the 3000 bytes it gave, its "
         "end missing\n"},
        {"the same, through windows", entry_of(prefix(large_stream, large_stream.size() - 2), large_content.size()), 1,
         "bresk: out_b0_0.raw: the stream is cut short (zlib buffer error): the file holds the 3145728 bytes it gave, "
         "its end missing\n"},
        {"every byte given, then bad data", entry_of(stored_blocks_then_bad(small_content), 3000), 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): all 3000 bytes produced, then the data is "
         "damaged\n"},
        {"the same, through windows", entry_of(stored_blocks_then_bad(large_content), large_content.size()), 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): all 3145728 bytes produced, then the data "
         "is damaged\n"},
        {"bad data for an empty entry", entry_of({0x78, 0x9c, 0x07, 0x00}, 0), 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): the entry's original size is 0, so its file "
         "is empty\n"},
        {"a block header overlapping the one before", overlapping_header_bytes, 2,
         "bresk: in.bresk: header of block 1 at 0x29 overlaps parts of the archive already read\n"},
        {"entry data overlapping its block header", overlapping_data_bytes, 2,
         "bresk: in.bresk: data of entry 0 of block 0 at 0x3c overlaps parts of the archive already read "
         "(not a .bresk archive?)\n"},
        {"entry data wholly past the end", data_past_end_bytes, 2,
         "bresk: in.bresk: data of entry 0 of block 0 lies past the end of the file: needs 12 bytes at "
         "0x2020202020202020, the file has 512 bytes (not a .bresk archive?)\n"},
        {"a block header wholly past the end", header_past_end_bytes, 2,
         "bresk: in.bresk: header of block 1 lies past the end of the file: needs 24 bytes at 0x4000, the file has " +
             std::to_string(header_past_end_bytes.size()) + " bytes\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), r.archive);
        const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
        EXPECT_EQ(result.exit_status, r.status);
        EXPECT_EQ(result.err, r.err);
    }
}
