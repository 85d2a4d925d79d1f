// The fast inflater, where one is built in, gives exactly zlib's result for
// every stream: the same status, the same length and the same bytes.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

struct outcome {
    inflate_status status;
    std::size_t produced;
    byte_vector bytes;
};

outcome inflate_by(bool fast, const byte_vector& stream, std::size_t out_size)
{
    byte_vector out(out_size, 0xAA);
    const inflate_result result = fast ? inflate_entry(stream.data(), stream.size(), out.data(), out.size())
                                       : inflate_with_zlib(stream.data(), stream.size(), out.data(), out.size());
    out.resize(result.produced);
    return {result.status, result.produced, out};
}

void expect_same(const byte_vector& stream, std::size_t out_size, const std::string& what)
{
    const outcome zlib = inflate_by(false, stream, out_size);
    const outcome fast = inflate_by(true, stream, out_size);
    EXPECT_EQ(static_cast<int>(fast.status), static_cast<int>(zlib.status)) << what;
    EXPECT_EQ(fast.produced, zlib.produced) << what;
    EXPECT_TRUE(fast.bytes == zlib.bytes) << what;
}

}  // namespace

TEST(Inflate, FastPathMatchesZlibOnSoundStreams)
{
    const byte_vector content = asset_like_bytes(20000, 5, 0.05);
    for (int level = 0; level <= 9; ++level) {
        const byte_vector stream = zlib_compress(content, level);
        const std::string name = "level " + std::to_string(level);
        expect_same(stream, content.size(), name);
        expect_same(stream, content.size() + 100, name + ", room to spare");
        expect_same(stream, content.size() - 1, name + ", one byte short");
        expect_same(stream, 0, name + ", no room");
        byte_vector trailing = stream;
        trailing.insert(trailing.end(), {1, 2, 3, 4});
        expect_same(trailing, content.size(), name + ", bytes after the end");
    }
    const outcome sound = inflate_by(true, zlib_compress(content), content.size());
    EXPECT_EQ(sound.status, inflate_status::ok);
    EXPECT_TRUE(sound.bytes == content);
    expect_same(zlib_compress({}), 0, "empty stream");
    expect_same({}, 10, "no input");
}

TEST(Inflate, FastPathMatchesZlibOnEveryCutAndEveryFlippedByte)
{
    const byte_vector content = asset_like_bytes(3000, 8, 0.05);
    const byte_vector stream = zlib_compress(content);
    for (std::size_t length = 0; length < stream.size(); ++length)
        expect_same(byte_vector(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length)),
                    content.size(), "cut at " + std::to_string(length));
    for (std::size_t at = 0; at < stream.size(); ++at) {
        for (const int bit : {0x01, 0x10, 0x80}) {
            byte_vector damaged = stream;
            damaged[at] = static_cast<unsigned char>(damaged[at] ^ bit);
            expect_same(damaged, content.size(), "flip at " + std::to_string(at));
        }
    }
}

TEST(Inflate, OtherWrappersAndDictionariesAreRefusedAlike)
{
    const byte_vector content = asset_like_bytes(5000, 9);
    for (int window_bits : {31, -15, 9}) {
        // 31: gzip, -15: raw deflate, 9: zlib with a preset dictionary.
        const byte_vector out =
            deflate_stream(content, window_bits, window_bits == 9 ? text_bytes("texture model") : byte_vector{});
        const outcome fast = inflate_by(true, out, content.size());
        EXPECT_EQ(fast.status, inflate_status::data_error) << window_bits;
        expect_same(out, content.size(), "window bits " + std::to_string(window_bits));
    }
}
