// inflate_bench.cpp: the inflaters alone, each zlib stream inflated from one
// buffer into another of its exact size on one core: the program's own
// (inflate_buffer), zlib's `uncompress`, and libdeflate and ISA-L where they
// were found at configure time. The program's timings include the archive,
// the files and the threads; this one shows what the decoder itself does,
// and how far it is from the fastest decoders there are.
//
// Three corpora, compressed here by zlib at level 6 so that nothing large is
// kept in the tree: the large workload's entries (make_archive workload large),
// plain text files and ELF binaries from /usr, taken in sorted path order so
// that a rerun on the same machine takes the same bytes (the CRC-32 printed
// tells). A round inflates each stream with every inflater in turn, so that
// the ratios hold on a machine whose speed drifts from second to second.
// Every output of every run, warm-up included, is compared with zlib's in
// status, size and bytes; any difference ends the run.
//
// Usage: inflate_bench [--runs N] [--corpus-mib M] [--workload DIRECTORY]
// Pin it to one core (taskset -c N); bench/inflate.sh does all of it.
#include "zlib_reference.h"

#include <zlib.h>
#if BRESK_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif
#if BRESK_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

using byte_vector = std::vector<unsigned char>;

constexpr int LEVEL = 6;
// No one file fills a /usr corpus on its own, so each holds many.
constexpr std::uintmax_t LARGEST_USR_FILE = std::uintmax_t{16} << 20;

struct stream_span {
    std::size_t in_offset, in_size, out_offset, out_size;
};

// Every file one after another, and every stream one after another.
struct corpus {
    std::string name;
    std::vector<std::string> paths;
    byte_vector original;  // what zlib inflates the streams to: the reference
    byte_vector compressed;
    std::vector<stream_span> streams;
};

bool read_whole(const fs::path& path, byte_vector& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// Compresses the file into the corpus, and checks that zlib gives it back.
void add_file(corpus& into, const std::string& path, const byte_vector& content)
{
    uLongf bound = compressBound(static_cast<uLong>(content.size()));
    byte_vector stream(bound);
    if (compress2(stream.data(), &bound, content.data(), static_cast<uLong>(content.size()), LEVEL) != Z_OK)
        throw std::runtime_error("compress2 failed on " + path);
    stream.resize(bound);

    byte_vector back(content.size());
    const inflate_result result = inflate_with_zlib(stream.data(), stream.size(), back.data(), back.size());
    if (result.status != inflate_status::ok || result.produced != content.size() || back != content)
        throw std::runtime_error("zlib does not give back " + path);

    into.streams.push_back({into.compressed.size(), stream.size(), into.original.size(), content.size()});
    into.paths.push_back(path);
    into.compressed.insert(into.compressed.end(), stream.begin(), stream.end());
    into.original.insert(into.original.end(), content.begin(), content.end());
}

// The files make_archive wrote for a workload, in the order of its list.
corpus workload_corpus(const std::string& directory)
{
    corpus made{"large", {}, {}, {}, {}};
    std::ifstream list(directory + "/list.txt");
    if (!list)
        throw std::runtime_error("cannot read " + directory + "/list.txt");
    std::string name;
    byte_vector content;
    while (std::getline(list, name)) {
        if (name.empty())
            continue;
        const std::string path = directory + "/" + name;
        if (!read_whole(path, content))
            throw std::runtime_error("cannot read " + path);
        add_file(made, path, content);
    }
    return made;
}

// Regular files under each root (and its folders where `recursive`) in sorted
// path order, the roots in the order given; symbolic links are left out so
// that no file counts twice.
std::vector<fs::path> files_under(const std::vector<std::string>& roots, bool recursive)
{
    std::vector<fs::path> all;
    for (const std::string& root : roots) {
        std::vector<fs::path> found;
        std::error_code error;
        const auto options = fs::directory_options::skip_permission_denied;
        for (fs::recursive_directory_iterator it(root, options, error), end; !error && it != end;
             it.increment(error)) {
            if (!recursive)
                it.disable_recursion_pending();
            std::error_code kind_error;
            if (!it->is_symlink(kind_error) && it->is_regular_file(kind_error))
                found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        all.insert(all.end(), found.begin(), found.end());
    }
    return all;
}

// Every k-th of the files that `wanted` accepts, until the budget is taken,
// with the largest k that takes it: the corpus spans the whole sorted list,
// not its first folders.
corpus usr_corpus(const std::string& name, const std::vector<fs::path>& files, std::size_t budget,
                  const std::function<bool(const fs::path&)>& wanted)
{
    std::vector<fs::path> candidates;
    std::vector<std::uintmax_t> sizes;
    for (const fs::path& path : files) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(path, error);
        if (!error && size != 0 && size <= LARGEST_USR_FILE && wanted(path)) {
            candidates.push_back(path);
            sizes.push_back(size);
        }
    }
    const auto taken = [&](std::size_t stride) {
        std::uintmax_t sum = 0;
        for (std::size_t i = 0; i < sizes.size() && sum < budget; i += stride)
            sum += sizes[i];
        return sum;
    };
    std::size_t stride = std::max<std::size_t>(1, candidates.size());
    while (stride > 1 && taken(stride) < budget)
        --stride;
    std::printf("corpus %s: one file in %zu of %zu candidates\n", name.c_str(), stride, candidates.size());

    corpus made{name, {}, {}, {}, {}};
    byte_vector content;
    for (std::size_t i = 0; i < candidates.size() && made.original.size() < budget; i += stride) {
        if (!read_whole(candidates[i], content))
            throw std::runtime_error("cannot read " + candidates[i].string());
        add_file(made, candidates[i].string(), content);
    }
    return made;
}

// Plain text: no control byte other than tab, line feed, form feed and carriage return.
bool is_text(const fs::path& path)
{
    byte_vector bytes;
    return read_whole(path, bytes) &&
           std::all_of(bytes.begin(), bytes.end(), [](unsigned char byte) {
               return byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
           });
}

// An ELF executable or shared library, not an object file: the magic, then
// e_type (ET_EXEC or ET_DYN, little-endian on this processor) at offset 16.
bool is_elf_binary(const fs::path& path)
{
    unsigned char header[18] = {};
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(header), sizeof header))
        return false;
    return std::memcmp(header, "\x7f" "ELF", 4) == 0 && header[17] == 0 && (header[16] == 2 || header[16] == 3);
}

// The shared libraries (a name with ".so") and the programs of /usr.
std::vector<fs::path> usr_binaries()
{
    std::vector<fs::path> files = files_under({"/usr/lib/x86_64-linux-gnu"}, false);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const fs::path& path) {
                                   return path.filename().string().find(".so") == std::string::npos;
                               }),
                files.end());
    const std::vector<fs::path> programs = files_under({"/usr/bin"}, false);
    files.insert(files.end(), programs.begin(), programs.end());
    return files;
}

struct outcome {
    bool ok;
    int code;  // the library's own result, for the message
    std::size_t produced;
};

using inflate_function = std::function<outcome(const unsigned char*, std::size_t, unsigned char*, std::size_t)>;

// Where all_inflaters() puts those that the ratios compare.
constexpr std::size_t OWN = 0, ZLIB = 1, LIBDEFLATE = 2;

struct inflater {
    std::string name;
    inflate_function inflate;  // empty where the library is not installed
    std::vector<double> speeds;  // MB/s of output, one per measured run
};

outcome from_inflate_result(const inflate_result& result)
{
    return {result.status == inflate_status::ok, static_cast<int>(result.status),
            static_cast<std::size_t>(result.produced)};
}

// Throws where an inflater's result for a stream is not zlib's.
void check_stream(const inflater& with, const corpus& of, std::size_t i, const outcome& got, const byte_vector& room)
{
    const stream_span& span = of.streams[i];
    const std::string where = with.name + " on " + of.name + ", stream " + std::to_string(i) + " (" + of.paths[i] +
                              ", " + std::to_string(span.out_size) + " bytes): ";
    if (!got.ok || got.produced != span.out_size)
        throw std::runtime_error(where + "result " + std::to_string(got.code) + " with " +
                                 std::to_string(got.produced) + " bytes, where zlib gives ok with " +
                                 std::to_string(span.out_size));
    const unsigned char* const expected = of.original.data() + span.out_offset;
    const unsigned char* const produced = room.data() + span.out_offset;
    const auto differ = std::mismatch(produced, produced + span.out_size, expected);
    if (differ.first != produced + span.out_size)
        throw std::runtime_error(where + "the bytes differ from zlib's at offset " +
                                 std::to_string(differ.first - produced));
}

// One round over the corpus: every stream inflated by every inflater in
// turn, the first a different one from stream to stream and from round to
// round, so that a slower spell of a shared machine falls on all of them
// alike. Returns each inflater's seconds, summed over the streams (0 for
// one not installed). Throws on any output that differs from zlib's.
std::vector<double> timed_round(const std::vector<inflater>& inflaters, const corpus& of, byte_vector& room,
                                std::size_t round)
{
    std::vector<double> seconds(inflaters.size(), 0.0);
    for (std::size_t i = 0; i < of.streams.size(); ++i) {
        const stream_span& span = of.streams[i];
        unsigned char* const out = room.data() + span.out_offset;
        const unsigned char* const expected = of.original.data() + span.out_offset;
        for (std::size_t turn = 0; turn < inflaters.size(); ++turn) {
            const std::size_t which = (turn + i + round) % inflaters.size();
            const inflater& with = inflaters[which];
            if (!with.inflate)
                continue;
            // Every byte starts as the complement of the byte zlib gives
            // there, so a byte the inflater leaves unwritten cannot pass.
            std::transform(expected, expected + span.out_size, out,
                           [](unsigned char byte) { return static_cast<unsigned char>(~byte); });
            const auto start = std::chrono::steady_clock::now();
            const outcome got = with.inflate(of.compressed.data() + span.in_offset, span.in_size, out, span.out_size);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            seconds[which] += took.count();
            check_stream(with, of, i, got, room);
        }
    }
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string speed_cell(const inflater& of)
{
    if (!of.inflate)
        return "not installed";
    const auto [low, high] = std::minmax_element(of.speeds.begin(), of.speeds.end());
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.0f (%.0f-%.0f)", median(of.speeds), *low, *high);
    return cell;
}

std::string ratio_cell(const inflater& over, const inflater& under)
{
    if (!over.inflate || !under.inflate)
        return "-";
    char cell[32];
    std::snprintf(cell, sizeof cell, "%.2f", median(over.speeds) / median(under.speeds));
    return cell;
}

// Runs `runs` measured rounds after one warm-up, each inflater once a round,
// starting with a different one each round; prints the speeds and returns
// the corpus's row of the table.
std::string measure(const corpus& of, std::vector<inflater>& inflaters, int runs)
{
    const double megabytes = static_cast<double>(of.original.size()) / 1e6;
    std::printf("corpus %s: %zu streams, %zu bytes out (%.1f MB), %zu in (%.2f:1), CRC-32 %08lx\n",
                of.name.c_str(), of.streams.size(), of.original.size(), megabytes, of.compressed.size(),
                static_cast<double>(of.original.size()) / static_cast<double>(of.compressed.size()),
                crc32_z(0, of.original.data(), of.original.size()));
    if (!of.paths.empty())
        std::printf("  first %s\n  last  %s\n", of.paths.front().c_str(), of.paths.back().c_str());
    std::fflush(stdout);

    byte_vector room(of.original.size());
    for (inflater& each : inflaters)
        each.speeds.clear();
    // Round 0 is the warm-up.
    for (int run = 0; run <= runs; ++run) {
        const std::vector<double> seconds = timed_round(inflaters, of, room, static_cast<std::size_t>(run));
        if (run == 0)
            continue;
        for (std::size_t k = 0; k < inflaters.size(); ++k)
            if (inflaters[k].inflate)
                inflaters[k].speeds.push_back(megabytes / seconds[k]);
    }

    for (const inflater& each : inflaters) {
        std::printf("  %-10s", each.name.c_str());
        if (!each.inflate)
            std::printf(" not installed");
        for (double speed : each.speeds)
            std::printf(" %.0f", speed);
        std::printf(each.inflate ? " MB/s; median %s\n" : "\n", speed_cell(each).c_str());
    }
    const std::string over_libdeflate = ratio_cell(inflaters[OWN], inflaters[LIBDEFLATE]);
    const std::string over_zlib = ratio_cell(inflaters[OWN], inflaters[ZLIB]);
    std::printf("  bresk/libdeflate %s, bresk/zlib %s\n\n", over_libdeflate.c_str(), over_zlib.c_str());
    std::fflush(stdout);

    char size[32];
    std::snprintf(size, sizeof size, "%.1f", megabytes);
    std::string row = "| " + of.name + " | " + size;
    for (const inflater& each : inflaters)
        row += " | " + speed_cell(each);
    return row + " | " + over_libdeflate + " | " + over_zlib + " |\n";
}

// The inflaters in the table's order: the own one, zlib, libdeflate, ISA-L.
std::vector<inflater> all_inflaters()
{
    std::vector<inflater> inflaters;
    inflaters.push_back({"bresk",
                         [](const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
                             return from_inflate_result(inflate_buffer(in, in_size, out, out_size));
                         },
                         {}});
    inflaters.push_back({"zlib",
                         [](const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
                             return from_inflate_result(inflate_with_zlib(in, in_size, out, out_size));
                         },
                         {}});
    inflate_function libdeflate;
#if BRESK_BENCH_LIBDEFLATE
    // Made once, as libdeflate's whole-buffer interface intends.
    std::shared_ptr<libdeflate_decompressor> decompressor(libdeflate_alloc_decompressor(),
                                                          libdeflate_free_decompressor);
    if (!decompressor)
        throw std::runtime_error("libdeflate_alloc_decompressor failed");
    libdeflate = [decompressor](const unsigned char* in, std::size_t in_size, unsigned char* out,
                                std::size_t out_size) {
        std::size_t produced = 0;
        const libdeflate_result result =
            libdeflate_zlib_decompress(decompressor.get(), in, in_size, out, out_size, &produced);
        return outcome{result == LIBDEFLATE_SUCCESS, static_cast<int>(result), produced};
    };
#endif
    inflaters.push_back({"libdeflate", libdeflate, {}});
    inflate_function isal;
#if BRESK_BENCH_ISAL
    // ISA-L's one-shot call, reading the zlib header and checking the
    // Adler-32 itself, as `uncompress` does.
    std::shared_ptr<inflate_state> state = std::make_shared<inflate_state>();
    isal = [state](const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
        isal_inflate_init(state.get());
        state->crc_flag = ISAL_ZLIB;
        state->next_in = const_cast<unsigned char*>(in);
        state->avail_in = static_cast<std::uint32_t>(in_size);
        state->next_out = out;
        state->avail_out = static_cast<std::uint32_t>(out_size);
        const int result = isal_inflate_stateless(state.get());
        const bool ended = result == ISAL_DECOMP_OK && state->block_state == ISAL_BLOCK_FINISH;
        return outcome{ended, result, state->total_out};
    };
#endif
    inflaters.push_back({"ISA-L", isal, {}});
    return inflaters;
}

int usage()
{
    std::fputs("usage: inflate_bench [--runs N] [--corpus-mib M] [--workload DIRECTORY]\n"
               "DIRECTORY is what `make_archive workload large DIRECTORY` wrote; without it\n"
               "only the text and ELF corpora from /usr are measured, M MiB each (default 64).\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    long corpus_mib = 64;
    std::string workload;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 == argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--runs")
            runs = std::atoi(value.c_str());
        else if (option == "--corpus-mib")
            corpus_mib = std::atol(value.c_str());
        else if (option == "--workload")
            workload = value;
        else
            return usage();
    }
    if (runs < 1 || corpus_mib < 1)
        return usage();

    try {
        std::vector<inflater> inflaters = all_inflaters();
        const auto budget = static_cast<std::size_t>(corpus_mib) << 20;
        std::string table = "| corpus | MB (out) | bresk MB/s | zlib MB/s | libdeflate MB/s | ISA-L MB/s | "
                            "bresk/libdeflate | bresk/zlib |\n|---|---|---|---|---|---|---|---|\n";
        // One corpus in memory at a time: the large one is about 1 GB with its room.
        if (!workload.empty())
            table += measure(workload_corpus(workload), inflaters, runs);
        table += measure(usr_corpus("text", files_under({"/usr/share/doc", "/usr/include"}, true), budget, is_text),
                         inflaters, runs);
        table += measure(usr_corpus("ELF", usr_binaries(), budget, is_elf_binary), inflaters, runs);
        std::printf("MB/s of output, median of %d runs (min-max); MB = 10^6 bytes; ratios of the medians.\n\n%s",
                    runs, table.c_str());
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "inflate_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
