// fuzz_archive.cpp: libFuzzer target for the whole read path on arbitrary
// bytes: the walk with its report (into a buffer), then the decoding of every
// entry into memory as the program decodes it, once through the program's
// windows and once through windows of a few bytes; both must agree with
// zlib's one-shot result byte for byte, success included.
#include "archive_file.h"
#include "bresk_archive.h"
#include "entry_extraction.h"
#include "entry_workspace.h"
#include "output_file.h"
#include "zlib_reference.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// Legal original sizes reach 2 GiB, which the program handles by streaming.
// The target skips entries above this cap so that a run stays inside
// libFuzzer's memory limit; the cap is the target's alone, never the program's.
constexpr std::size_t max_fuzzed_original_size = 2u << 20;

class memory_output : public byte_sink {
public:
    void write(const unsigned char* from, std::size_t size) override
    {
        bytes.insert(bytes.end(), from, from + size);
    }

    std::vector<unsigned char> bytes;
};

[[noreturn]] void disagree(const char* what, const bresk_block& block, int k,
                           const inflate_result& one, const inflate_result& other)
{
    std::fprintf(stderr, "%s disagree on entry %d of block %d: %d/%llu against %d/%llu\n", what, k,
                 block.number(), static_cast<int>(one.status), static_cast<unsigned long long>(one.produced),
                 static_cast<int>(other.status), static_cast<unsigned long long>(other.produced));
    std::abort();
}

bool same(const written_entry& one, const memory_output& one_bytes, const written_entry& other,
          const memory_output& other_bytes)
{
    return one.inflation.status == other.inflation.status && one.inflation.produced == other.inflation.produced &&
           one.inflation.check_failed == other.inflation.check_failed && one_bytes.bytes == other_bytes.bytes;
}

void check_entry(const bresk_archive& archive, const bresk_block& block, int k, entry_workspace& program_windows,
                 entry_workspace& tiny_windows)
{
    const stop_check never = [] { return false; };
    memory_output wide;
    memory_output narrow;
    check_original_size(block, k);
    const written_entry in_program_windows = decode_entry(block, k, wide, program_windows, never);
    const written_entry in_tiny_windows = decode_entry(block, k, narrow, tiny_windows, never);
    if (!same(in_program_windows, wide, in_tiny_windows, narrow))
        disagree("wide and narrow windows", block, k, in_program_windows.inflation, in_tiny_windows.inflation);
    if (!in_program_windows.inflated)
        return;

    // The entry's result is zlib's `uncompress`, whatever inflater is built in.
    const entry_extent& extent = block.extents()[static_cast<std::size_t>(k)];
    std::vector<unsigned char> stored(extent.size);
    archive.file().read_exactly(extent.position, stored.data(), stored.size(), {"data", block.number(), k});
    std::vector<unsigned char> reference(static_cast<std::size_t>(in_program_windows.original_size));
    const inflate_result zlib =
        inflate_with_zlib(stored.data(), stored.size(), reference.data(), reference.size());
    if (zlib.status != in_program_windows.inflation.status || zlib.produced != in_program_windows.inflation.produced ||
        (zlib.produced != 0 && std::memcmp(reference.data(), wide.bytes.data(), zlib.produced) != 0))
        disagree("zlib and the built-in inflater", block, k, zlib, in_program_windows.inflation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    // The archive is read through a descriptor, as the program reads it.
    const int descriptor = memfd_create("fuzz.bresk", MFD_CLOEXEC);
    if (descriptor < 0)
        return 0;
    if (size != 0 && write(descriptor, data, size) != static_cast<ssize_t>(size)) {
        close(descriptor);
        return 0;
    }
    std::ostringstream report;
    try {
        const bresk_archive archive(descriptor, "fuzz.bresk", report);
        entry_workspace program_windows;
        entry_workspace tiny_windows(7, 13);
        for (const auto& block : archive.blocks()) {
            for (int k = 0; k < block->count(); ++k) {
                const bresk_data_header& header = block->entries()[static_cast<std::size_t>(k)];
                if (header.original_size > 0 &&
                    static_cast<std::size_t>(header.original_size) > max_fuzzed_original_size)
                    continue;
                try {
                    check_entry(archive, *block, k, program_windows, tiny_windows);
                } catch (const bresk_error&) {
                    // An invalid original size: the run would end here.
                    return 0;
                }
            }
        }
    } catch (const bresk_error&) {
    }
    return 0;
}
