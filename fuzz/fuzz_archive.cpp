// fuzz_archive.cpp: libFuzzer target for the whole read path on arbitrary
// bytes: the walk with its report (into a buffer), then the decoding of every
// entry into memory, once through whole buffers and once through bounded
// windows; the two must agree byte for byte, and with zlib's own result,
// success included. In a libdeflate build that finds the streams where the
// two inflaters part.
#include "archive_file.h"
#include "bresk_archive.h"
#include "byte_buffer.h"
#include "output_file.h"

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

class memory_output : public entry_output {
public:
    void write(const unsigned char* from, std::size_t size) override
    {
        bytes.insert(bytes.end(), from, from + size);
    }
    void copy_from(const archive_file& archive, std::uint64_t position, std::uint64_t size,
                   const part_name& what, unsigned char* buffer, std::size_t buffer_size) override
    {
        for (std::uint64_t done = 0; done < size;) {
            const auto chunk = static_cast<std::size_t>(size - done < buffer_size ? size - done : buffer_size);
            archive.read_exactly(position + done, buffer, chunk, what);
            write(buffer, chunk);
            done += chunk;
        }
    }
    void extend_to(std::uint64_t size) override
    {
        if (size > bytes.size())
            bytes.resize(static_cast<std::size_t>(size), 0);
    }

    std::vector<unsigned char> bytes;
};

[[noreturn]] void disagree(const char* what, const bresk_block& block, int k,
                           const inflate_result& one, const inflate_result& other)
{
    std::fprintf(stderr, "%s disagree on entry %d of block %d: %d/%zu against %d/%zu\n", what, k,
                 block.number(), static_cast<int>(one.status), one.produced,
                 static_cast<int>(other.status), other.produced);
    std::abort();
}

void check_entry(const bresk_archive& archive, const bresk_block& block, int k, budgeted_buffers& buffers)
{
    memory_output whole;
    memory_output windowed;
    const entry_outcome buffered =
        block.decode_entry(k, whole, buffers, nullptr, bresk_block::inflate_path::buffered);
    const entry_outcome streamed =
        block.decode_entry(k, windowed, buffers, nullptr, bresk_block::inflate_path::streamed);
    if (buffered.inflation.status != streamed.inflation.status ||
        buffered.inflation.produced != streamed.inflation.produced ||
        buffered.inflation.check_failed != streamed.inflation.check_failed || whole.bytes != windowed.bytes)
        disagree("buffered and streamed inflating", block, k, buffered.inflation, streamed.inflation);
    if (!buffered.inflated)
        return;

    // The entry's result is zlib's `uncompress`, whatever inflater is built in.
    const entry_extent& extent = block.extents()[static_cast<std::size_t>(k)];
    std::vector<unsigned char> stored(extent.size);
    archive.file().read_exactly(extent.position, stored.data(), stored.size(), {"data", block.number(), k});
    std::vector<unsigned char> reference(static_cast<std::size_t>(buffered.original_size));
    const inflate_result zlib =
        inflate_with_zlib(stored.data(), stored.size(), reference.data(), reference.size());
    if (zlib.status != buffered.inflation.status || zlib.produced != buffered.inflation.produced ||
        (zlib.produced != 0 && std::memcmp(reference.data(), whole.bytes.data(), zlib.produced) != 0))
        disagree("zlib and the built-in inflater", block, k, zlib, buffered.inflation);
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
        memory_budget budget(EXTRACTION_MEMORY_CAP);
        budgeted_buffers buffers(budget);
        for (const auto& block : archive.blocks()) {
            for (int k = 0; k < block->count(); ++k) {
                const bresk_data_header& header = block->entries()[static_cast<std::size_t>(k)];
                if (header.original_size > 0 &&
                    static_cast<std::size_t>(header.original_size) > max_fuzzed_original_size)
                    continue;
                try {
                    check_entry(archive, *block, k, buffers);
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
