// entry_extraction.cpp: one entry from the archive to its file, through the
// thread's fixed windows.
#include "entry_extraction.h"

#include "archive_file.h"
#include "entry_workspace.h"
#include "output_file.h"
#include "inflate/parallel_inflate.h"

#include <algorithm>
#include <string>

namespace {

// An entry's stream in the archive, checked against the archive's size:
// read in order a window at a time, or at any offset for the helpers.
class archive_stream : public positioned_source {
public:
    archive_stream(const archive_file& file, const entry_extent& extent, const part_name& what)
        : file_(file), extent_(extent), what_(what)
    {
    }

    void read_at(std::uint64_t offset, unsigned char* into, std::size_t size) const override
    {
        if (file_.read_some(extent_.position + offset, into, size, what_) != size)
            file_.throw_cut(extent_.position, extent_.size, what_);
    }

private:
    const archive_file& file_;
    const entry_extent& extent_;
    const part_name& what_;
};

// Passes an entry's bytes on to its file, counting them for the progress line.
class counted_output : public byte_sink {
public:
    counted_output(byte_sink& output, std::atomic<std::uint64_t>* count) : output_(output), count_(count) {}

    void write(const unsigned char* bytes, std::size_t size) override
    {
        output_.write(bytes, size);
        add(size);
    }
    bool extend_to(std::uint64_t written, std::uint64_t size, const stop_check& stop) override
    {
        if (!output_.extend_to(written, size, stop))
            return false;
        const std::uint64_t counted = written_.load(std::memory_order_relaxed);
        if (size > counted)
            add(size - counted);
        return true;
    }
    bool positioned() const override { return output_.positioned(); }
    void write_at(std::uint64_t offset, const unsigned char* bytes, std::size_t size) override
    {
        output_.write_at(offset, bytes, size);
        add(size);
    }
    void reserve(std::uint64_t end) override { output_.reserve(end); }
    std::size_t copy_in(int descriptor, std::uint64_t position, std::size_t size) override
    {
        const std::size_t copied = output_.copy_in(descriptor, position, size);
        add(copied);
        return copied;
    }

private:
    void add(std::uint64_t size)
    {
        written_.fetch_add(size, std::memory_order_relaxed);
        if (count_ != nullptr)
            count_->fetch_add(size, std::memory_order_relaxed);
    }

    byte_sink& output_;
    std::atomic<std::uint64_t>* count_;
    std::atomic<std::uint64_t> written_{0};  // helpers may add theirs at once
};

[[noreturn]] void throw_no_memory(const archive_file& file, const std::string& what, int k, int block)
{
    throw bresk_error(ERR_OUT_OF_MEMORY, file.path(), "cannot obtain " + what + " " + entry_label(k, block));
}

written_entry stopped_entry(const bresk_block& block, int k)
{
    written_entry entry;
    entry.block_number = block.number();
    entry.entry_number = k;
    entry.stopped = true;
    return entry;
}

}  // namespace

void check_original_size(const bresk_block& block, int k)
{
    const bresk_data_header& header = block.entries()[static_cast<std::size_t>(k)];
    if (!stored_as_is(header) && header.original_size < 0)
        throw bresk_error(ERR_BAD_ARCHIVE, block.file().path(),
                          entry_label(k, block.number()) + " has an invalid original size " +
                              std::to_string(header.original_size));
}

written_entry decode_entry(const bresk_block& block, int k, byte_sink& output, entry_workspace& workspace,
                           const stop_check& stop)
{
    const archive_file& file = block.file();
    const int number = block.number();
    const bresk_data_header& header = block.entries()[static_cast<std::size_t>(k)];
    const entry_extent& extent = block.extents()[static_cast<std::size_t>(k)];
    const part_name what{"data", number, k};
    if (!workspace.obtain())
        throw_no_memory(file, std::to_string(workspace.memory_wanted()) + " bytes to extract", k, number);

    written_entry outcome;
    outcome.block_number = number;
    outcome.entry_number = k;
    if (stored_as_is(header)) {
        // Copied an output window's worth at a time, the stop asked
        // between: in the kernel (copy_in_kernel: by the file system where
        // it copies itself, a network folder's server, so that no byte
        // crosses the network; else through the thread's pipe, one copy
        // where a read and a write make two), else read into the output
        // window, which a stored entry has no other use for, and written:
        // four times the input window's pieces, a tenth less time. Where the
        // kernel declines a piece (Windows, a FIFO as output, the archive's
        // end, any failure) the rest goes the second way, which meets a cut
        // archive or a full disk as it would anyway.
        // Into a FIFO or a device, whose reader may take a piece whole after
        // a stop before its wait could see it, the pieces are an input
        // window's.
        const inflate_windows windows = workspace.windows();
        const std::size_t most = output.positioned() ? windows.out_size : windows.in_size;
        bool in_kernel = true;
        for (std::uint64_t done = 0; done < extent.size;) {
            if (stop())
                return stopped_entry(block, k);
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(extent.size - done, most));
            if (in_kernel) {
                const std::size_t copied = output.copy_in(file.descriptor(), extent.position + done, piece);
                done += copied;
                in_kernel = copied != 0;
                continue;
            }
            if (file.read_some(extent.position + done, windows.out, piece, what) != piece)
                file.throw_cut(extent.position, extent.size, what);
            output.write(windows.out, piece);
            done += piece;
        }
        outcome.original_size = extent.size;
        outcome.bytes_written = extent.size;
        return outcome;
    }

    outcome.inflated = true;
    outcome.original_size = static_cast<std::uint64_t>(header.original_size);
    const archive_stream stream(file, extent, what);
    deflate_inflater* const resumable = workspace.inflater().resumable();
    chunk_helpers* const helpers = workspace.helpers();
    // A smaller stream keeps the sequential source, the one every other
    // entry reads through (inflate_in_chunks, for its other callers, would
    // send it to the ordinary decoder anyway).
    if (resumable != nullptr && helpers != nullptr && helpers->how().takes_helpers(extent.size)) {
        outcome.inflation = inflate_in_chunks(*resumable, stream, extent.size, output, outcome.original_size,
                                              workspace.windows(), &stop, *helpers);
    } else {
        source_from source(stream, 0);
        outcome.inflation = workspace.inflater().inflate(source, extent.size, output, outcome.original_size,
                                                         workspace.windows(), &stop);
    }
    if (outcome.inflation.status == inflate_status::stopped)
        return stopped_entry(block, k);
    // The inflater's own memory, not a fault of the entry: the run cannot go on.
    if (outcome.inflation.status == inflate_status::memory_error)
        throw_no_memory(file, "the inflater's working memory to inflate", k, number);

    // A stream that ended early gives a short file; any failure gives a file
    // of the full original size whose unproduced tail is zeros.
    outcome.bytes_written = outcome.inflation.produced;
    if (outcome.inflation.status != inflate_status::ok) {
        if (!output.extend_to(outcome.inflation.produced, outcome.original_size, stop))
            return stopped_entry(block, k);
        outcome.bytes_written = outcome.original_size;
    }
    return outcome;
}

written_entry extract_entry(const bresk_block& block, int k, const std::string& file_name,
                            entry_workspace& workspace, const stop_check& stop, written_file& written,
                            std::atomic<std::uint64_t>* progress, bool listed_free)
{
    // Checked before the file is made, so that the entry leaves none.
    check_original_size(block, k);
    if (stop())
        return stopped_entry(block, k);
    const chunk_helpers::entry_running running(workspace.helpers());
    // An entry that fails or stops leaves no part of its file behind, and
    // what stood at its name stays as it was.
    try {
        output_file output(file_name, block.file().identity(), stop, listed_free);
        counted_output counted(output, progress);
        written_entry outcome = decode_entry(block, k, counted, workspace, stop);
        outcome.file_name = file_name;
        if (outcome.stopped)
            output.discard();
        else
            written = output.close();
        return outcome;
    } catch (const entry_stopped&) {
        return stopped_entry(block, k);
    } catch (const bresk_error&) {
        // Once a stop is asked, a failure is the stop's: an interrupted call
        // or a wait given up.
        if (stop())
            return stopped_entry(block, k);
        throw;
    }
}
