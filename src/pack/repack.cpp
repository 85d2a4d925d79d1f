// repack.cpp: the original walked, each entry's file compared and, where it
// changed, compressed on the pool of workers, and the entries written into
// the new archive in entry order.
#include "repack.h"

#include "archive_file.h"
#include "bresk_archive.h"
#include "entry_comparison.h"
#include "entry_compressor.h"
#include "entry_extraction.h"
#include "entry_workspace.h"
#include "memory_gate.h"
#include "new_archive.h"
#include "output_file.h"
#include "platform.h"
#include "replacement_file.h"
#include "worker_pool.h"

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// At most this much of changed entries is held at once, but for the one
// written next: with every core busy on entries of tens of MiB, a few of
// them, however large the archive.
constexpr std::uint64_t HELD_BYTES_BOUND = std::uint64_t{512} << 20;
// Copies between the files go a window at a time.
constexpr std::size_t COPY_WINDOW_SIZE = std::size_t{1} << 20;

// What a job leaves for the thread that writes the entry.
struct packed_entry {
    enum class source : unsigned char {
        original,  // the original's stored bytes, as they stand
        file,      // the file's bytes, read from it as the entry is written
        memory,    // `bytes`: a new stream, or the content it did not shrink
    };
    source from = source::original;
    bresk_data_header header{};  // as the new archive holds it
    replacement_file file;
    std::vector<unsigned char> bytes;
    memory_ticket ticket;  // for `bytes`
};

// What one thread works with, had once.
struct worker_state {
    entry_workspace workspace;
    std::vector<unsigned char> file_window;
    entry_compressor compressor;
};

// Where each entry's 12 bytes lie in the original: the walk checked them for
// every entry with stored bytes; one without needs none, and gets zeros
// where the file does not hold them.
class prefix_reader {
public:
    explicit prefix_reader(const archive_file& file) : file_(file) {}

    // For entry k of `block`; called for every entry, in order.
    void read(const bresk_block& block, int k, unsigned char (&prefix)[ENTRY_PREFIX_SIZE])
    {
        if (block.number() != block_) {
            block_ = block.number();
            offset_ = 0;
        }
        const std::uint64_t region = block.header().data_block;
        const std::uint64_t size = file_.size();
        // Subtractions only: the region's position is the archive's word.
        if (region <= size && offset_ <= size - region && ENTRY_PREFIX_SIZE <= size - region - offset_)
            file_.read_exactly(region + offset_, prefix, sizeof prefix, part_name{"data", block.number(), k});
        else
            std::fill(std::begin(prefix), std::end(prefix), static_cast<unsigned char>(0));
        // At most 100 * (12 + 2^31): no wrap.
        offset_ += ENTRY_PREFIX_SIZE + block.extents()[static_cast<std::size_t>(k)].size;
    }

private:
    const archive_file& file_;
    int block_ = -1;
    std::uint64_t offset_ = 0;
};

[[noreturn]] void throw_no_memory(const std::string& path, std::uint64_t bytes)
{
    throw bresk_error(ERR_OUT_OF_MEMORY, path, "cannot obtain " + std::to_string(bytes) + " bytes to compress it");
}

// Decides entry k of `block` from its file; false when `stop` said so.
bool prepare_entry(const bresk_block& block, int k, std::size_t index, const std::string& file_name,
                   const file_identity& new_identity, const std::string& new_path, worker_state& worker,
                   memory_gate& gate, const stop_check& stop, packed_entry& result)
{
    // An entry the unpacker refuses is refused here too, file or none.
    check_original_size(block, k);
    result.header = block.entries()[static_cast<std::size_t>(k)];
    if (stop())
        return false;
    replacement_file file(file_name, new_identity, new_path);
    if (!file.found())
        return true;
    const comparison compared = compare_with_entry(block, k, file, worker.workspace, worker.file_window, stop);
    if (compared == comparison::stopped)
        return false;
    if (compared == comparison::same)
        return true;

    const auto size = static_cast<std::size_t>(file.size());
    if (stored_as_is(result.header)) {
        result.header.compressed_size = static_cast<std::int32_t>(size);
        result.header.original_size = static_cast<std::int32_t>(size);
        result.from = packed_entry::source::file;
        result.file = std::move(file);
        return true;
    }
    const std::uint64_t wanted = size + entry_compressor::bound(size);
    if (!gate.admit(index, wanted, stop, result.ticket))
        return false;
    std::vector<unsigned char> content;
    std::vector<unsigned char> stream;
    try {
        content.resize(size);
        file.read_exactly(0, content.data(), size);
        if (stop())
            return false;
        worker.compressor.compress(content.data(), size, stream);
    } catch (const std::bad_alloc&) {
        throw_no_memory(file_name, wanted);
    }
    // Equal sizes mean "stored" to every reader: a stream is kept only
    // where it is strictly shorter than the content.
    result.header.original_size = static_cast<std::int32_t>(size);
    if (stream.size() < size) {
        result.header.compressed_size = static_cast<std::int32_t>(stream.size());
        result.bytes = std::move(stream);
    } else {
        result.header.compressed_size = static_cast<std::int32_t>(size);
        result.bytes = std::move(content);
    }
    result.from = packed_entry::source::memory;
    return true;
}

}  // namespace

repack_end repack(const std::string& original_path, const std::string& new_path, const std::string& base_name,
                  repack_observer& observer, const stop_flag& stop, unsigned threads, repack_summary& summary)
{
    // The walk's report is the unpacker's; here only its refusals count.
    std::ostream no_report(nullptr);
    const bresk_archive archive(original_path, no_report);
    const archive_file& original = archive.file();

    // What stands at the new name must not be anything this run reads.
    name_status standing;
    if (!look_at_name(new_path, standing))
        throw bresk_error(ERR_OPEN_FAILED, new_path,
                          "cannot tell whether it is the original archive: " + system_cause());
    if (standing.reaches.known && !original.identity().known)
        throw bresk_error(ERR_OPEN_FAILED, new_path,
                          "cannot tell whether it is the original archive: its identity is unknown");
    if (standing.reaches.same_as(original.identity()))
        throw bresk_error(ERR_OPEN_FAILED, new_path, "is the original archive; not overwritten");
    // The tables are written after the data they describe, at their places.
    if (standing.kind == name_kind::written_in_place)
        throw bresk_error(ERR_OPEN_FAILED, new_path,
                          "cannot write the new archive into a FIFO or a device: it is written out of order");
    const file_identity new_identity = standing.reaches;

    unsigned char preamble[PREAMBLE_SIZE];
    original.read_exactly(0, preamble, sizeof preamble, part_name{"preamble"});

    const entry_order entries(archive.blocks());
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(entries.count(), 1)));
    // Each thread's windows and inflater had here, before any worker starts;
    // a thread more only where they can be had. The calling thread's own,
    // if they cannot, fail its first entry.
    std::vector<std::unique_ptr<worker_state>> workers;
    try {
        workers.push_back(std::make_unique<worker_state>());
        while (workers.size() < threads) {
            auto worker = std::make_unique<worker_state>();
            if (!worker->workspace.obtain() || !worker->workspace.inflater().prepare())
                break;
            worker->file_window.resize(INPUT_WINDOW_SIZE);
            workers.push_back(std::move(worker));
        }
        workers[0]->file_window.resize(INPUT_WINDOW_SIZE);
    } catch (const std::bad_alloc&) {
        if (workers.empty() || workers[0]->file_window.empty())
            throw bresk_error(ERR_OUT_OF_MEMORY, original_path, "cannot obtain the memory to compare entries");
    }
    threads = static_cast<unsigned>(workers.size());
    memory_gate gate(threads + 1, HELD_BYTES_BOUND);
    std::vector<unsigned char> copy_window(COPY_WINDOW_SIZE);

    struct claims_released {
        ~claims_released() { release_hidden_name_claims(); }
    } const release_claims_at_end;
    const stop_check stop_asked = [&stop] { return stop.requested(); };
    output_file output(new_path, original.identity(), stop_asked);
    if (!output.positioned())
        throw bresk_error(ERR_OPEN_FAILED, new_path,
                          "cannot write the new archive into a FIFO or a device: it is written out of order");
    new_archive written(output, archive, preamble);
    prefix_reader prefixes(original);

    const auto copy = [&](std::uint64_t size, const auto& read) {
        for (std::uint64_t done = 0; done < size;) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, copy_window.size()));
            read(done, copy_window.data(), piece);
            written.write(copy_window.data(), piece);
            done += piece;
        }
    };

    jobs_with_results<packed_entry> plan;
    plan.run = [&](std::size_t index, unsigned worker, const stop_check& stop_entry, packed_entry& result) {
        const auto [block, k] = entries.entry(index);
        const bool prepared = prepare_entry(*block, k, index, entry_file_name(base_name, block->number(), k),
                                            new_identity, new_path, *workers[worker], gate, stop_entry, result);
        return prepared ? job_end::done : job_end::abandoned;
    };
    plan.take = [&](std::size_t index, packed_entry& result) {
        const auto [block, k] = entries.entry(index);
        const entry_extent& extent = block->extents()[static_cast<std::size_t>(k)];
        unsigned char prefix[ENTRY_PREFIX_SIZE];
        prefixes.read(*block, k, prefix);
        written.start_entry(block->number(), prefix);
        switch (result.from) {
        case packed_entry::source::original: {
            const part_name what{"data", block->number(), k};
            copy(extent.size, [&](std::uint64_t at, unsigned char* into, std::size_t size) {
                if (original.read_some(extent.position + at, into, size, what) != size)
                    original.throw_cut(extent.position, extent.size, what);
            });
            break;
        }
        case packed_entry::source::file:
            copy(result.file.size(), [&](std::uint64_t at, unsigned char* into, std::size_t size) {
                result.file.read_exactly(at, into, size);
            });
            break;
        case packed_entry::source::memory:
            written.write(result.bytes.data(), result.bytes.size());
            break;
        }
        written.end_entry(result.header);
        ++summary.entries;
        if (result.from != packed_entry::source::original) {
            ++summary.replaced;
            const bresk_data_header& old_header = block->entries()[static_cast<std::size_t>(k)];
            replaced_entry replaced;
            replaced.file_name = entry_file_name(base_name, block->number(), k);
            replaced.block_number = block->number();
            replaced.entry_number = k;
            replaced.old_original_size = old_header.original_size;
            replaced.old_stored_size = old_header.compressed_size;
            replaced.new_original_size = result.header.original_size;
            replaced.new_stored_size = result.header.compressed_size;
            observer.entry_replaced(replaced);
        }
        // Its memory and its file go now, and the next job may hold its own.
        result = packed_entry{};
        gate.taken(index + 1);
    };
    plan.undo = [](std::size_t, packed_entry& result) { result = packed_entry{}; };

    summary = repack_summary{};
    if (run_in_order(entries.count(), threads, plan, stop) == pool_end::stopped) {
        output.discard();
        return repack_end::stopped;
    }
    written.finish();
    written_file whole = output.close();
    std::string put_aside;
    whole.put_in_place(put_aside);
    if (!put_aside.empty())
        remove_file(put_aside);
    return repack_end::complete;
}
