// make_archive.cpp: writes .bresk archives with the tests' archive writer:
// the bundled sample, or an archive packed from a list of files.
#include "archive_writer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: make_archive sample OUT.bresk\n"
               "       make_archive seeds DIRECTORY\n"
               "       make_archive pack [--level N | --store] OUT.bresk LIST\n"
               "LIST names one file a line; each becomes one entry, in order.\n",
               stderr);
    return 2;
}

// 120 entries over two blocks: compressed text assets, stored binary ones and
// an empty entry, so the sample shows both kinds of entry and both block messages.
built_archive sample_archive()
{
    std::vector<entry_spec> entries;
    for (std::uint32_t i = 0; i < 120; ++i) {
        entry_spec entry;
        if (i == 7) {
            entry = stored_entry({});
        } else if (i % 5 == 3) {
            byte_vector binary(200 + i * 3);
            std::uint32_t state = i + 1;
            for (unsigned char& byte : binary) {
                state = state * 1103515245u + 12345u;
                byte = static_cast<unsigned char>(state >> 24);
            }
            entry = stored_entry(binary);
        } else {
            entry = zlib_entry(asset_like_bytes(300 + i * 37, i), 6);
        }
        entry.unknown2 = static_cast<std::uint16_t>(i % 3);
        entry.unknown3 = static_cast<std::int32_t>(1000 + i);
        entry.unknown4 = 0;
        entry.header_end = static_cast<std::int32_t>(0x00C0FFEE);
        entries.push_back(std::move(entry));
    }
    archive_spec spec = archive_of(std::move(entries));
    for (block_spec& block : spec.blocks)
        block.header_end = 0xfeedbeefu;
    return build_archive(spec);
}

// A seed corpus for the fuzz target: sound archives of every shape and a few
// damaged ones, each small enough for quick mutation.
void write_seeds(const std::string& directory)
{
    const byte_vector text = asset_like_bytes(600, 1);
    const byte_vector stream = zlib_compress(text);
    byte_vector bad_checksum = stream;
    bad_checksum.at(bad_checksum.size() - 1) ^= 0x5a;
    const auto size_of = [](const byte_vector& b) { return static_cast<std::int32_t>(b.size()); };

    std::vector<std::pair<std::string, archive_spec>> seeds;
    seeds.emplace_back("stored", archive_of({stored_entry(text), stored_entry({})}));
    seeds.emplace_back("compressed", archive_of({zlib_entry(text, 9), zlib_entry(text, 1)}));
    seeds.emplace_back("damaged", archive_of({raw_entry(bad_checksum, size_of(bad_checksum), 600),
                                              raw_entry(byte_vector(stream.begin(), stream.begin() + 40), 40, 600),
                                              raw_entry(stream, size_of(stream), 100),
                                              raw_entry(stream, size_of(stream), 0)}));
    std::vector<entry_spec> many;
    for (std::uint32_t i = 0; i < 130; ++i)
        many.push_back(i % 2 ? stored_entry(asset_like_bytes(i % 7, i))
                             : zlib_entry(asset_like_bytes(20 + i, i)));
    archive_spec multi = archive_of(std::move(many));
    multi.blocks.push_back(block_spec{});
    seeds.emplace_back("multi-block", multi);
    archive_spec empty;
    empty.blocks.resize(3);
    empty.total_count = 0;
    seeds.emplace_back("empty-chain", empty);
    archive_spec loop = archive_of({stored_entry(text_bytes("loop"))});
    loop.blocks.push_back(block_spec{});
    loop.blocks.back().next_block = 40;
    seeds.emplace_back("loop", loop);

    for (const auto& seed : seeds)
        write_bytes(directory + "/" + seed.first + ".bresk", build_archive(seed.second).data);
}

built_archive packed_archive(const std::string& list_path, int level, bool store)
{
    std::ifstream list(list_path);
    if (!list)
        throw std::runtime_error("cannot read " + list_path);
    std::vector<entry_spec> entries;
    std::string path;
    while (std::getline(list, path)) {
        if (path.empty())
            continue;
        const byte_vector content = read_bytes(path);
        entries.push_back(store ? stored_entry(content) : zlib_entry(content, level));
    }
    return build_archive(archive_of(std::move(entries)));
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 2 && args[0] == "sample") {
            write_bytes(args[1], sample_archive().data);
            return 0;
        }
        if (args.size() == 2 && args[0] == "seeds") {
            std::filesystem::create_directories(args[1]);
            write_seeds(args[1]);
            return 0;
        }
        if (args.size() >= 3 && args[0] == "pack") {
            int level = 6;
            bool store = false;
            std::size_t next = 1;
            if (args[next] == "--store") {
                store = true;
                ++next;
            } else if (args[next] == "--level" && next + 1 < args.size()) {
                level = std::atoi(args[next + 1].c_str());
                next += 2;
            }
            if (args.size() != next + 2)
                return usage();
            write_bytes(args[next], packed_archive(args[next + 1], level, store).data);
            return 0;
        }
        return usage();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_archive: %s\n", error.what());
        return 1;
    }
}
