// entry_comparison.cpp: an entry of the original, copied or inflated through
// the thread's windows, held against a file's bytes as it comes.
#include "entry_comparison.h"

#include "archive_file.h"
#include "entry_extraction.h"

#include <algorithm>
#include <cstring>

namespace {

// Thrown from the sink at the first byte that differs: the rest of the
// stream need not be inflated.
struct found_a_difference {};

// Holds what comes against the file from its start on.
class comparing_sink : public inflate_sink {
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

    // The zeros that fill a failed stream's entry up to `size` bytes.
    void zeros_to(std::uint64_t size)
    {
        static const unsigned char zeros[1 << 16] = {};
        while (compared_ < size)
            write(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(size - compared_, sizeof zeros)));
    }

    std::uint64_t compared() const { return compared_; }

private:
    const replacement_file& file_;
    std::vector<unsigned char>& window_;
    std::uint64_t compared_ = 0;
};

class archive_source : public inflate_source {
public:
    archive_source(const archive_file& file, const entry_extent& extent, const part_name& what)
        : file_(file), extent_(extent), what_(what)
    {
    }

    void read(unsigned char* into, std::size_t size) override
    {
        if (file_.read_some(extent_.position + done_, into, size, what_) != size)
            file_.throw_cut(extent_.position, extent_.size, what_);
        done_ += size;
    }

private:
    const archive_file& file_;
    const entry_extent& extent_;
    const part_name& what_;
    std::uint64_t done_ = 0;
};

}  // namespace

comparison compare_with_entry(const bresk_block& block, int k, const replacement_file& file,
                              entry_workspace& workspace, std::vector<unsigned char>& file_window,
                              const stop_check& stop)
{
    check_original_size(block, k);
    const archive_file& archive = block.file();
    const bresk_data_header& header = block.entries()[static_cast<std::size_t>(k)];
    const entry_extent& extent = block.extents()[static_cast<std::size_t>(k)];
    const part_name what{"data", block.number(), k};
    if (!workspace.obtain())
        throw bresk_error(ERR_OUT_OF_MEMORY, archive.path(),
                          "cannot obtain " + std::to_string(workspace.memory_wanted()) + " bytes to compare " +
                              entry_label(k, block.number()));
    const inflate_windows windows = workspace.windows();
    comparing_sink sink(file, file_window);
    try {
        if (stored_as_is(header)) {
            if (file.size() != extent.size)
                return comparison::differs;
            for (std::uint64_t done = 0; done < extent.size;) {
                if (stop())
                    return comparison::stopped;
                const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(extent.size - done, windows.in_size));
                if (archive.read_some(extent.position + done, windows.in, piece, what) != piece)
                    archive.throw_cut(extent.position, extent.size, what);
                sink.write(windows.in, piece);
                done += piece;
            }
            return comparison::same;
        }
        // No stream gives more than the original size, so a longer file differs.
        const auto original_size = static_cast<std::uint64_t>(header.original_size);
        if (file.size() > original_size)
            return comparison::differs;
        archive_source source(archive, extent, what);
        const inflate_result result =
            workspace.inflater().inflate(source, extent.size, sink, original_size, windows, &stop);
        if (result.status == inflate_status::stopped)
            return comparison::stopped;
        if (result.status == inflate_status::memory_error)
            throw bresk_error(ERR_OUT_OF_MEMORY, archive.path(),
                              "cannot obtain the inflater's working memory to inflate " +
                                  entry_label(k, block.number()));
        // The unpacker's rule (decode_entry): a stream that ends gives what
        // it produced; any failure gives the entry's full size, zero-filled.
        if (result.status != inflate_status::ok)
            sink.zeros_to(original_size);
    } catch (const found_a_difference&) {
        return comparison::differs;
    }
    return sink.compared() == file.size() ? comparison::same : comparison::differs;
}
