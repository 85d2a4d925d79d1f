// fuzz_archive.cpp: libFuzzer target for the whole read path on arbitrary
// bytes: the walk with its report (into a buffer), then the decoding of every
// entry (into memory, not files). Every entry is also inflated by zlib alone
// and the two results must agree byte for byte, success included: in the
// default build that checks the decoding around `uncompress`, in a libdeflate
// build it finds the streams where the two inflaters part.
#include "bresk_archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Legal original sizes reach 2 GiB, which the program rightly allocates. The
// target skips entries above this cap so that a run stays inside libFuzzer's
// memory limit; the cap is the target's alone, never the program's.
constexpr std::size_t max_fuzzed_original_size = 2u << 20;

void check_against_zlib(const bresk_block& block, int k, const decoded_entry& entry)
{
    const stored_bytes& stored = block.data()[static_cast<std::size_t>(k)];
    byte_buffer reference;
    if (!reference.allocate(entry.original_size))
        return;
    const inflate_result zlib =
        inflate_with_zlib(stored.data, stored.size, reference.data(), entry.original_size);
    if (zlib.status != entry.inflation.status || zlib.produced != entry.inflation.produced ||
        (zlib.produced != 0 &&
         std::memcmp(reference.data(), entry.bytes, zlib.produced) != 0)) {
        std::fprintf(stderr, "inflaters disagree on entry %d of block %d: zlib %d/%zu, fast %d/%zu\n",
                     k, block.number(), static_cast<int>(zlib.status), zlib.produced,
                     static_cast<int>(entry.inflation.status), entry.inflation.produced);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    // fmemopen refuses an empty buffer; an empty archive is read from an empty file instead.
    std::FILE* file = size == 0 ? std::tmpfile()
                                : fmemopen(const_cast<unsigned char*>(data), size, "rb");
    if (file == nullptr)
        return 0;
    std::ostringstream report;
    try {
        const bresk_archive archive(file, "fuzz.bresk", report);
        for (const auto& block : archive.blocks()) {
            for (int k = 0; k < block->count(); ++k) {
                const bresk_data_header& header = block->entries()[static_cast<std::size_t>(k)];
                if (header.compressed_size != header.original_size && header.original_size > 0 &&
                    static_cast<std::size_t>(header.original_size) > max_fuzzed_original_size)
                    continue;
                try {
                    const decoded_entry entry = block->decode_entry(k);
                    if (entry.inflated)
                        check_against_zlib(*block, k, entry);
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
