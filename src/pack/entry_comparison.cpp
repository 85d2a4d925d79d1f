// entry_comparison.cpp: an entry of the original, copied or inflated through
// the thread's windows by the unpacker's own step, held against a file's
// bytes as it comes.
#include "entry_comparison.h"

#include "byte_doors.h"
#include "entry_extraction.h"

#include <algorithm>
#include <cstring>

namespace {

// Thrown from the sink at the first byte that differs: the rest of the
// stream need not be inflated.
struct found_a_difference {};

// Holds what comes against the file from its start on.
class comparing_sink : public byte_sink {
public:
    comparing_sink(const replacement_file& file, std::vector<unsigned char>& window) : file_(file), window_(window) {}

    void write(const unsigned char* bytes, std::size_t size) override
    {
        while (size != 0) {
            if (file_.size() - compared_ < size)
                throw found_a_difference{};
            const std::size_t piece = std::min(size, window_.size());
            file_.read_exactly(compared_, window_.data(), piece);
            if (std::memcmp(window_.data(), bytes, piece) != 0)
                throw found_a_difference{};
            compared_ += piece;
            bytes += piece;
            size -= piece;
        }
    }

    std::uint64_t compared() const { return compared_; }

private:
    const replacement_file& file_;
    std::vector<unsigned char>& window_;
    std::uint64_t compared_ = 0;
};

}  // namespace

comparison compare_with_entry(const bresk_block& block, int k, const replacement_file& file,
                              entry_workspace& workspace, std::vector<unsigned char>& file_window,
                              const stop_check& stop)
{
    check_original_size(block, k);
    const bresk_data_header& header = block.entries()[static_cast<std::size_t>(k)];
    // A stored entry is its stored bytes; no stream gives more than the
    // original size: a file of another size differs.
    if (stored_as_is(header) ? file.size() != block.extents()[static_cast<std::size_t>(k)].size
                             : file.size() > static_cast<std::uint64_t>(header.original_size))
        return comparison::differs;
    // The bytes are the ones the unpacker writes, from the same step: a
    // failed stream's with zeros to the original size.
    comparing_sink sink(file, file_window);
    try {
        if (decode_entry(block, k, sink, workspace, stop).stopped)
            return comparison::stopped;
    } catch (const found_a_difference&) {
        return comparison::differs;
    }
    return sink.compared() == file.size() ? comparison::same : comparison::differs;
}
