// make_archive.cpp: writes .bresk archives with the tests' archive writer:
// the bundled sample, fuzz seeds, benchmark workloads, or an archive packed
// from a list of files.
#include "archive_writer.h"
#include "deflate_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifndef BRESK_VERSION
#error "BRESK_VERSION (the project version) must be defined by the build"
#endif

namespace {

int usage()
{
    std::fputs("make_archive (bresk " BRESK_VERSION ")\n"
               "usage: make_archive sample OUT.bresk\n"
               "       make_archive seeds DIRECTORY\n"
               "       make_archive workload small|large|stored|gib|gib-split|stored-blocks|one-block DIRECTORY\n"
               "       make_archive pack [--level N | --store] OUT.bresk LIST\n"
               "       make_archive --version\n"
               "LIST names one file a line; each becomes one entry, in order, compressed\n"
               "at zlib level N (0 to 9, default 6) where that makes it strictly smaller\n"
               "and stored as is otherwise, or always stored with --store.\n"
               "The workload gib is one compressed entry of 1 GiB of this machine's files\n"
               "under /usr/lib and /usr/share, gib-split the same bytes as 32 entries of\n"
               "32 MiB; other machines give other bytes.\n",
               stderr);
    return 2;
}

// The value of --level: a zlib level, 0 to 9, written as a decimal integer and
// nothing else; no sign, no spaces, no trailing characters.
std::optional<int> level_of(const std::string& text)
{
    int level = -1;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, level);
    if (text.empty() || text[0] == '-' || error != std::errc{} || stop != end || level < 0 || level > 9)
        return std::nullopt;
    return level;
}

// A bad value for --level is a usage error: the same status as usage().
int bad_level(const std::string* value)
{
    if (value == nullptr)
        std::fputs("make_archive: --level needs a value, an integer from 0 to 9\n", stderr);
    else
        std::fprintf(stderr, "make_archive: --level takes an integer from 0 to 9, not '%s'\n", value->c_str());
    return 2;
}

// 120 entries over two blocks: compressed text assets, stored binary ones and
// an empty entry, so the sample shows both kinds of entry and both block messages.
built_archive sample_archive()
{
    std::vector<entry_plan> entries;
    for (std::uint32_t i = 0; i < 120; ++i) {
        entry_plan entry;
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
    archive_plan plan = archive_of(std::move(entries));
    for (block_plan& block : plan.blocks)
        block.header_end = 0xfeedbeefu;
    return build_archive(plan);
}

// A seed corpus for the fuzz target: sound archives of every shape, a few
// damaged ones and streams on the edges of RFC 1951, each small enough for
// quick mutation.
void write_seeds(const std::string& directory)
{
    const byte_vector text = asset_like_bytes(600, 1);
    const byte_vector stream = zlib_compress(text);
    byte_vector bad_checksum = stream;
    bad_checksum.at(bad_checksum.size() - 1) ^= 0x5a;
    const auto size_of = [](const byte_vector& b) { return static_cast<std::int32_t>(b.size()); };

    std::vector<std::pair<std::string, archive_plan>> seeds;
    seeds.emplace_back("stored", archive_of({stored_entry(text), stored_entry({})}));
    seeds.emplace_back("compressed", archive_of({zlib_entry(text, 9), zlib_entry(text, 1)}));
    seeds.emplace_back("damaged", archive_of({raw_entry(bad_checksum, size_of(bad_checksum), 600),
                                              raw_entry(byte_vector(stream.begin(), stream.begin() + 40), 40, 600),
                                              raw_entry(stream, size_of(stream), 100),
                                              raw_entry(stream, size_of(stream), 0)}));
    std::vector<entry_plan> many;
    for (std::uint32_t i = 0; i < 130; ++i)
        many.push_back(i % 2 ? stored_entry(asset_like_bytes(i % 7, i))
                             : zlib_entry(asset_like_bytes(20 + i, i)));
    archive_plan multi = archive_of(std::move(many));
    multi.blocks.push_back(block_plan{});
    seeds.emplace_back("multi-block", multi);
    archive_plan empty;
    empty.blocks.resize(3);
    empty.total_count = 0;
    seeds.emplace_back("empty-chain", empty);
    // Streams that break a rule zlib enforces, each with its Adler-32 intact,
    // beside their sound twins: where the two inflaters part, mutations find it.
    const auto edge_entries = [&](const edge_stream& edge) {
        const auto original = static_cast<std::int32_t>(edge.content.size());
        return std::vector<entry_plan>{raw_entry(edge.broken, size_of(edge.broken), original),
                                       raw_entry(edge.sound, size_of(edge.sound), original)};
    };
    seeds.emplace_back("reserved-length-symbol", archive_of(edge_entries(reserved_length_symbol_stream(286))));
    seeds.emplace_back("reserved-distance-code", archive_of(edge_entries(reserved_distance_code_stream(30))));
    seeds.emplace_back("declared-code-counts", archive_of(edge_entries(declared_code_counts_stream(288, 32))));
    for (const unsigned repeat_symbol : {16u, 17u, 18u})
        seeds.emplace_back("repeat-past-table-" + std::to_string(repeat_symbol),
                           archive_of(edge_entries(repeat_past_table_stream(repeat_symbol))));
    seeds.emplace_back("flipped-repeat", archive_of(edge_entries(flipped_repeat_stream(text))));

    archive_plan loop = archive_of({stored_entry(text_bytes("loop"))});
    loop.blocks.push_back(block_plan{});
    loop.blocks.back().next_block = 40;
    seeds.emplace_back("loop", loop);

    for (const auto& seed : seeds)
        write_bytes(directory + "/" + seed.first + ".bresk", build_archive(seed.second).data);
}

// The machine's own files as one run of bytes: every regular file under
// /usr/lib and /usr/share (symbolic links left out, so no file comes twice),
// in path order compared name by name, each read to its end, one after
// another. What it gives follows the machine: the same bytes on one machine
// while its packages stay as they are, other bytes on another. A machine with
// fewer bytes than asked for gives its files again from the first.
class machine_files {
public:
    machine_files()
    {
        namespace fs = std::filesystem;
        for (const char* top : {"/usr/lib", "/usr/share"}) {
            if (!fs::is_directory(top))
                continue;
            // A walk cut short by an error would give other bytes without a
            // word, so an error ends the program instead.
            std::error_code error;
            fs::recursive_directory_iterator walk(top, fs::directory_options::skip_permission_denied, error);
            for (const fs::recursive_directory_iterator end{}; !error && walk != end; walk.increment(error)) {
                if (!walk->is_symlink(error) && !error && walk->is_regular_file(error))
                    paths_.push_back(walk->path());
            }
            if (error)
                throw std::runtime_error("cannot walk " + std::string(top) + ": " + error.message());
        }
        std::sort(paths_.begin(), paths_.end());
    }

    // Fills the whole of `out` with the bytes that follow the last call's;
    // throws when a whole walk gives none.
    void read(byte_vector& out)
    {
        std::size_t filled = 0;
        while (filled < out.size()) {
            if (!file_.is_open()) {
                if (next_ == paths_.size()) {
                    if (bytes_this_walk_ == 0)
                        throw std::runtime_error("no readable file under /usr/lib or /usr/share");
                    next_ = 0;
                    bytes_this_walk_ = 0;
                }
                file_.clear();
                file_.open(paths_[next_++], std::ios::binary);
                if (!file_)  // gone or unreadable since the walk: the next one
                    continue;
            }
            file_.read(reinterpret_cast<char*>(out.data() + filled),
                       static_cast<std::streamsize>(out.size() - filled));
            const auto got = static_cast<std::size_t>(file_.gcount());
            filled += got;
            bytes_this_walk_ += got;
            // A read short of what was asked met the file's end (or an error
            // that ends it the same way); the next call goes on in this file.
            if (!file_)
                file_.close();
        }
    }

private:
    std::vector<std::filesystem::path> paths_;
    std::size_t next_ = 0;
    std::uint64_t bytes_this_walk_ = 0;
    std::ifstream file_;
};

// The workloads of real files: the first 1 GiB of machine_files (the last
// file cut where the GiB ends) in `pieces` entries of equal size, in order,
// each its own zlib stream at level 6, written as write_workload writes the
// others. One piece's content is held at a time, and none while the archive
// is laid out; for the single entry of 1 GiB the peak is about 2.4 GiB (the
// content, the writer's buffer of zlib's bound for it and the stream kept).
void write_machine_workload(const std::string& name, const std::string& directory, std::size_t pieces)
{
    constexpr std::size_t workload_bytes = std::size_t{1} << 30;
    machine_files source;
    std::filesystem::create_directories(directory + "/files");
    std::ofstream list(directory + "/list.txt");
    std::vector<entry_plan> entries;
    byte_vector content(workload_bytes / pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        source.read(content);
        char file_name[32];
        std::snprintf(file_name, sizeof file_name, "files/%05zu.bin", i);
        write_bytes(directory + "/" + file_name, content);
        list << file_name << '\n';
        entries.push_back(zlib_entry(content, 6));
    }
    byte_vector().swap(content);
    write_bytes(directory + "/" + name + ".bresk", build_archive(archive_of(std::move(entries))).data);
    if (!list.flush())
        throw std::runtime_error("cannot write " + directory + "/list.txt");
}

// One large entry whose stream has an awkward shape for helpers: 64 MiB of
// random bytes, which zlib writes as stored blocks (stored-blocks), or of
// bytes like the large workload's in one block with no boundary at all
// (one-block).
void write_shaped_workload(const std::string& name, const std::string& directory)
{
    const bool random = name == "stored-blocks";
    byte_vector content;
    if (random) {
        content.resize(std::size_t{64} << 20);
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        for (unsigned char& byte : content) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<unsigned char>(state >> 32);
        }
    } else {
        content = asset_like_bytes(std::size_t{64} << 20, 7, 0.012);
    }
    std::filesystem::create_directories(directory + "/files");
    write_bytes(directory + "/files/00000.bin", content);
    std::ofstream list(directory + "/list.txt");
    list << "files/00000.bin\n";
    const byte_vector stream = random ? zlib_compress(content, 6) : one_block_stream(content);
    std::vector<entry_plan> entries;
    entries.push_back(raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                static_cast<std::int32_t>(content.size())));
    write_bytes(directory + "/" + name + ".bresk", build_archive(archive_of(std::move(entries))).data);
    if (!list.flush())
        throw std::runtime_error("cannot write " + directory + "/list.txt");
}

// The benchmark's workloads: every entry's content as a file of its own under
// DIRECTORY/files/, their list in DIRECTORY/list.txt, and the archive of them
// as DIRECTORY/NAME.bresk. The same seed gives the same bytes every time.
void write_workload(const std::string& name, const std::string& directory)
{
    struct shape {
        std::size_t entries, min_size, max_size;
        double noise;  // tuned for about 2.5:1 (small) and 3.3:1 (large) at level 6
        bool store;
    };
    if (name == "gib" || name == "gib-split") {
        write_machine_workload(name, directory, name == "gib" ? 1 : 32);
        return;
    }
    if (name == "stored-blocks" || name == "one-block") {
        write_shaped_workload(name, directory);
        return;
    }
    shape workload;
    if (name == "small")
        workload = {20000, 1 << 10, 16 << 10, 0.045, false};
    else if (name == "large")
        workload = {40, 4 << 20, 16 << 20, 0.012, false};
    else if (name == "stored")
        workload = {300, 512 << 10, 2 << 20, 1.0, true};
    else
        throw std::runtime_error("unknown workload " + name +
                                 " (small, large, stored, gib, gib-split, stored-blocks, one-block)");

    std::filesystem::create_directories(directory + "/files");
    std::ofstream list(directory + "/list.txt");
    std::vector<entry_plan> entries;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < workload.entries; ++i) {
        state = state * 1103515245u + 12345u;
        const std::size_t size =
            workload.min_size + (state >> 8) % (workload.max_size - workload.min_size + 1);
        const byte_vector content =
            asset_like_bytes(size, static_cast<std::uint32_t>(i + 1), workload.noise);
        char file_name[32];
        std::snprintf(file_name, sizeof file_name, "files/%05zu.bin", i);
        write_bytes(directory + "/" + file_name, content);
        list << file_name << '\n';
        entries.push_back(workload.store ? stored_entry(content) : zlib_entry(content, 6));
    }
    write_bytes(directory + "/" + name + ".bresk", build_archive(archive_of(std::move(entries))).data);
}

// Every file through the tests' own writer, so that pack and the tests share
// one rule for when an entry is compressed.
built_archive packed_archive(const std::string& list_path, int level, bool store)
{
    std::ifstream list(list_path);
    if (!list)
        throw std::runtime_error("cannot read " + list_path);
    std::vector<entry_plan> entries;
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
        if (args.size() == 1 && args[0] == "--version") {
            std::puts("make_archive (bresk " BRESK_VERSION ")");
            return 0;
        }
        if (args.size() == 2 && args[0] == "sample") {
            write_bytes(args[1], sample_archive().data);
            return 0;
        }
        if (args.size() == 2 && args[0] == "seeds") {
            std::filesystem::create_directories(args[1]);
            write_seeds(args[1]);
            return 0;
        }
        if (args.size() == 3 && args[0] == "workload") {
            write_workload(args[1], args[2]);
            return 0;
        }
        if (!args.empty() && args[0] == "pack") {
            int level = 6;
            bool store = false;
            std::size_t next = 1;
            if (next < args.size() && args[next] == "--store") {
                store = true;
                ++next;
            } else if (next < args.size() && args[next] == "--level") {
                const std::optional<int> parsed =
                    next + 1 < args.size() ? level_of(args[next + 1]) : std::nullopt;
                if (!parsed)
                    return bad_level(next + 1 < args.size() ? &args[next + 1] : nullptr);
                level = *parsed;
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
