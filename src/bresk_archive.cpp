// bresk_archive.cpp: walking the chain of blocks with its report, which yields
// the plan of every entry, and extracting every entry from that plan.
#include "bresk_archive.h"

#include "archive_file.h"
#include "byte_buffer.h"
#include "output_file.h"
#include "platform.h"
#include "worker_pool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace {

// printf-style formatting into the report stream, one write per call.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void report_line(std::ostream& report, const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Every line format here fits the buffer; the cap only guards a mistake.
    if (length > 0)
        report.write(text, std::min<std::streamsize>(length, sizeof text - 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

bresk_archive::bresk_archive(const std::string& path, std::ostream& report)
    : file_(std::make_unique<archive_file>(path))
{
    read_directory(report);
}

bresk_archive::bresk_archive(int descriptor, const std::string& name, std::ostream& report)
    : file_(std::make_unique<archive_file>(descriptor, name))
{
    read_directory(report);
}

bresk_archive::~bresk_archive() = default;

void bresk_archive::read_directory(std::ostream& report)
{
    const part_name preamble{"preamble"};
    unsigned char raw_count[4];
    file_->require(TOTAL_COUNT_OFFSET, sizeof raw_count, preamble);
    file_->read_exactly(TOTAL_COUNT_OFFSET, raw_count, sizeof raw_count, preamble);
    total_count_ = to_signed32(from_le32(raw_count));
    report_line(report, "Found %d of files/chunks\n", total_count_);
    const std::uint64_t rest = TOTAL_COUNT_OFFSET + sizeof raw_count;
    file_->require(rest, PREAMBLE_SIZE - rest, preamble);
    file_->claim(0, PREAMBLE_SIZE, preamble);

    // Positions of the block headers read so far: a link back to one of them
    // would walk the same blocks for ever.
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t position = FIRST_BLOCK_OFFSET;
    std::int32_t remaining = total_count_;
    for (;;) {
        visited.insert(position);
        const std::int32_t count = remaining <= MAX_BLOCK_ENTRIES ? remaining : MAX_BLOCK_ENTRIES;
        auto block = std::make_unique<bresk_block>(*file_, static_cast<int>(blocks_.size()), count);
        block->read_block(position, report);
        remaining -= count;
        const std::uint64_t next = block->header().next_block;
        const int number = block->number();
        blocks_.push_back(std::move(block));

        if (next == 0) {
            report << "letzter block";
            return;
        }
        if (next > MAX_SEEKABLE_POSITION)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              "block " + std::to_string(number) + " links to " + hex(next) +
                                  ", a position no file can have");
        if (visited.count(next) != 0)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              "the chain of blocks loops: block " + std::to_string(number) +
                                  " links back to the block at " + hex(next));
        position = next;
        report << "nicht letzter block";
    }
}

bresk_block::bresk_block(archive_file& file, int number, std::int32_t count)
    : file_(&file), number_(number), count_(count)
{
}

void bresk_block::read_block(std::uint64_t position, std::ostream& report)
{
    const part_name block_header{"header", number_};
    unsigned char raw_header[BLOCK_HEADER_SIZE];
    file_->require(position, sizeof raw_header, block_header);
    file_->read_exactly(position, raw_header, sizeof raw_header, block_header);
    file_->claim(position, BLOCK_HEADER_SIZE, block_header);
    header_ = decode_block_header(raw_header);
    report_line(report,
                "Block Index %d\nnext block: 0x%016" PRIX64 "\ndata block: 0x%016" PRIX64
                "\nheader end: %08x\n",
                header_.block_index, static_cast<std::uint64_t>(header_.next_block),
                static_cast<std::uint64_t>(header_.data_block),
                static_cast<unsigned>(header_.header_end));

    report_line(report, "longlong=%d\nbresk_block_header=%d\nbresk_data_header=%d\n",
                static_cast<int>(sizeof(std::int64_t)), static_cast<int>(sizeof(bresk_block_header)),
                static_cast<int>(sizeof(bresk_data_header)));

    if (count_ < 0)
        throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                          "invalid entry count " + std::to_string(count_));

    // The table is read in one piece, as much of it as the file holds, and
    // its headers are then reported one at a time, so a table that ends early
    // reports every header it holds whole. At most 100 headers: 3400 bytes.
    const part_name table{"entry table", number_};
    const std::uint64_t table_start = position + BLOCK_HEADER_SIZE;
    unsigned char raw_table[MAX_BLOCK_ENTRIES * DATA_HEADER_SIZE];
    const std::size_t table_size = static_cast<std::size_t>(count_) * DATA_HEADER_SIZE;
    const std::uint64_t in_file = file_->size() - table_start;  // the header ends inside the file
    const std::size_t got = file_->read_some(
        table_start, raw_table, static_cast<std::size_t>(std::min<std::uint64_t>(table_size, in_file)), table);
    entries_.reserve(static_cast<std::size_t>(count_));
    for (std::int32_t j = 0; j < count_; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * DATA_HEADER_SIZE;
        file_->require(table_start + at, DATA_HEADER_SIZE, table);
        if (got - std::min(got, at) < DATA_HEADER_SIZE)
            file_->throw_cut(table_start + at, DATA_HEADER_SIZE, table);
        file_->claim(table_start + at, DATA_HEADER_SIZE, table);
        unsigned char raw_entry[DATA_HEADER_SIZE];
        std::memcpy(raw_entry, raw_table + at, sizeof raw_entry);
        entries_.push_back(decode_data_header(raw_entry));
        const bresk_data_header& entry = entries_.back();
        report_line(report,
                    "header %d/%d:\n\tsize: %d/%d (compressed/original)\n\tUnknown 2: %d \n"
                    "\tUnknown 3: %d \n\tUnknown 4: %d \n\tHeader End: %d \n",
                    j + 1, count_, entry.compressed_size, entry.original_size,
                    static_cast<int>(entry.unknown2), entry.unknown3, entry.unknown4,
                    entry.header_end);
    }

    // Where each entry's bytes lie is checked against the file now, so that
    // no hostile size is ever allocated or read. An entry of stored size 0
    // needs nothing of the file, not even its 12-byte prefix.
    const std::uint64_t region = header_.data_block;
    std::uint64_t offset = 0;  // in the region, at most 100 * (12 + 2^31)
    extents_.resize(static_cast<std::size_t>(count_));
    for (std::int32_t k = 0; k < count_; ++k) {
        const std::int32_t size = entries_[static_cast<std::size_t>(k)].compressed_size;
        entry_extent& extent = extents_[static_cast<std::size_t>(k)];
        extent.position = region + offset + ENTRY_PREFIX_SIZE;  // wraps only where unused
        if (size == 0) {
            offset += ENTRY_PREFIX_SIZE;
            continue;
        }
        const part_name what{"data", number_, k};
        file_->require(region, ENTRY_PREFIX_SIZE, what, offset);
        file_->claim(region + offset, ENTRY_PREFIX_SIZE, what);
        offset += ENTRY_PREFIX_SIZE;
        if (size < 0)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              entry_label(k, number_) + " has an invalid stored size " +
                                  std::to_string(size));
        file_->require(region, static_cast<std::uint64_t>(size), what, offset);
        file_->claim(region + offset, static_cast<std::uint64_t>(size), what);
        extent.size = static_cast<std::uint32_t>(size);
        offset += static_cast<std::uint64_t>(size);
    }
}

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

namespace {

// Feeds a streamed entry from the archive, in order.
class archive_source : public inflate_source {
public:
    archive_source(const archive_file& file, const entry_extent& extent, const part_name& what,
                   const extract_observer* observer)
        : file_(file), extent_(extent), what_(what), observer_(observer)
    {
    }

    void read(unsigned char* into, std::size_t size) override
    {
        // A long entry is where a run spends its time: stop it here when asked.
        if (observer_ != nullptr && observer_->interrupted())
            throw bresk_error(ERR_INTERRUPTED, file_.path(), "interrupted");
        if (file_.read_some(extent_.position + done_, into, size, what_) != size)
            file_.throw_cut(extent_.position, extent_.size, what_);
        done_ += size;
    }

private:
    const archive_file& file_;
    const entry_extent& extent_;
    const part_name& what_;
    const extract_observer* observer_;
    std::uint64_t done_ = 0;
};

// A compressed entry's original size must be a size; an entry stored as is
// has only its stored size.
void check_original_size(const archive_file& file, const bresk_data_header& header, int k, int block)
{
    if (header.compressed_size != header.original_size && header.original_size < 0)
        throw bresk_error(ERR_BAD_ARCHIVE, file.path(),
                          entry_label(k, block) + " has an invalid original size " +
                              std::to_string(header.original_size));
}

std::string block_prefix(const std::string& base_name, int block)
{
    return base_name + "_b" + std::to_string(block);
}

std::string entry_file_name(const std::string& prefix, int k)
{
    return prefix + "_" + std::to_string(k) + ".raw";
}

class output_sink : public inflate_sink {
public:
    explicit output_sink(entry_output& output) : output_(output) {}
    void write(const unsigned char* bytes, std::size_t size) override { output_.write(bytes, size); }

private:
    entry_output& output_;
};

}  // namespace

entry_outcome bresk_block::decode_entry(int k, entry_output& output, budgeted_buffers& buffers,
                                        const extract_observer* observer, inflate_path path) const
{
    const bresk_data_header& header = entries_[static_cast<std::size_t>(k)];
    const entry_extent& extent = extents_[static_cast<std::size_t>(k)];
    const part_name what{"data", number_, k};
    entry_outcome outcome;

    if (header.compressed_size == header.original_size) {
        if (!buffers.fit(STREAM_WINDOW_SIZE, 0))
            throw bresk_error(ERR_OUT_OF_MEMORY, file_->path(),
                              "cannot obtain " + std::to_string(STREAM_WINDOW_SIZE) +
                                  " bytes to copy " + entry_label(k, number_));
        output.copy_from(*file_, extent.position, extent.size, what, buffers.first.data(),
                         buffers.first.capacity());
        outcome.original_size = extent.size;
        outcome.bytes_written = extent.size;
        return outcome;
    }

    check_original_size(*file_, header, k, number_);
    outcome.inflated = true;
    outcome.original_size = static_cast<std::uint64_t>(header.original_size);
    const std::uint64_t in_size = extent.size;
    if (path == inflate_path::automatic)
        path = in_size + outcome.original_size > MAX_BUFFERED_ENTRY ? inflate_path::streamed
                                                                     : inflate_path::buffered;

    if (path == inflate_path::buffered) {
        const auto out_size = static_cast<std::size_t>(outcome.original_size);
        if (!buffers.fit(static_cast<std::size_t>(in_size), out_size))
            throw bresk_error(ERR_OUT_OF_MEMORY, file_->path(),
                              "cannot obtain " + std::to_string(outcome.original_size) +
                                  " bytes to inflate " + entry_label(k, number_));
        file_->read_exactly(extent.position, buffers.first.data(), static_cast<std::size_t>(in_size), what);
        outcome.inflation = inflate_entry(buffers.first.data(), static_cast<std::size_t>(in_size),
                                          buffers.second.data(), out_size);
        output.write(buffers.second.data(), outcome.inflation.produced);
        if (outcome.inflation.status == inflate_status::data_error &&
            outcome.inflation.produced == out_size && out_size != 0)
            outcome.inflation.check_failed = stream_fails_only_its_check(
                buffers.first.data(), static_cast<std::size_t>(in_size), out_size);
    } else {
        if (!buffers.fit(STREAM_WINDOW_SIZE, STREAM_WINDOW_SIZE))
            throw bresk_error(ERR_OUT_OF_MEMORY, file_->path(),
                              "cannot obtain " + std::to_string(2 * STREAM_WINDOW_SIZE) +
                                  " bytes to inflate " + entry_label(k, number_));
        archive_source source(*file_, extent, what, observer);
        output_sink sink(output);
        outcome.inflation = inflate_streaming(source, in_size, sink, outcome.original_size,
                                              buffers.first.data(), STREAM_WINDOW_SIZE,
                                              buffers.second.data(), STREAM_WINDOW_SIZE);
    }

    // A stream that ended early gives a short file; any failure gives a file
    // of the full original size whose unproduced tail is zeros.
    outcome.bytes_written = outcome.inflation.produced;
    if (outcome.inflation.status != inflate_status::ok) {
        output.extend_to(outcome.original_size);
        outcome.bytes_written = outcome.original_size;
    }
    return outcome;
}

namespace {

// One entry to write: which block and entry, and the file it goes to.
struct extraction_job {
    const bresk_block* block;
    int entry;
    std::string file_name;
};

// What a job leaves for the thread that takes it, in a ring of JOB_WINDOW.
struct job_record {
    extraction_job job;
    entry_outcome outcome;
    bool created = false;  // the job made or cut the file: undo removes it
};

// Writes the entry of `record.job`, leaving its outcome in `record`.
void write_entry(const archive_file& file, job_record& record, budgeted_buffers& buffers,
                 const extract_observer& observer)
{
    const extraction_job& job = record.job;
    // Checked before the file is made, so that the entry leaves none.
    check_original_size(file, job.block->entries()[static_cast<std::size_t>(job.entry)], job.entry,
                        job.block->number());
    if (observer.interrupted())
        throw bresk_error(ERR_INTERRUPTED, file.path(), "interrupted");
    output_file output(job.file_name, file);
    record.created = true;
    try {
        record.outcome = job.block->decode_entry(job.entry, output, buffers, &observer);
        output.close();
    } catch (...) {
        // An entry that fails leaves no part of its file behind.
        output.close_quietly();
        remove_file(job.file_name);
        record.created = false;
        throw;
    }
}

void report_written(extract_observer& observer, const job_record& record)
{
    const extraction_job& job = record.job;
    const entry_outcome& outcome = record.outcome;
    observer.entry_written({job.file_name, job.block->number(), job.entry, outcome.bytes_written,
                            outcome.inflated, outcome.inflation, outcome.original_size});
}

// Entry number i of the whole archive, counted over the blocks in chain order.
class job_list {
public:
    job_list(const std::vector<std::unique_ptr<bresk_block>>& blocks, const std::string& base_name)
        : blocks_(blocks), base_name_(base_name)
    {
        for (const auto& block : blocks) {
            starts_.push_back(count_);
            count_ += static_cast<std::size_t>(block->count());
        }
    }

    std::size_t count() const { return count_; }

    extraction_job job(std::size_t index) const
    {
        // The last block that starts at or before `index` holds it: a block
        // without entries starts where the next one does.
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), index);
        const auto number = static_cast<std::size_t>(after - starts_.begin()) - 1;
        const bresk_block* block = blocks_[number].get();
        const int entry = static_cast<int>(index - starts_[number]);
        return {block, entry, entry_file_name(block_prefix(base_name_, block->number()), entry)};
    }

private:
    const std::vector<std::unique_ptr<bresk_block>>& blocks_;
    const std::string& base_name_;
    std::vector<std::size_t> starts_;  // of each block's first entry
    std::size_t count_ = 0;
};

// Creating a file takes its folder's lock, so files are created one at a
// time however many threads ask; for small entries that is most of the
// work, and past a few threads the ones waiting for the lock only slow the
// one holding it (measured: 20,000 entries of 9 KB on 15 cores took longer
// on 15 threads than on 6). Archives of larger entries use every thread.
unsigned threads_worth_starting(const std::vector<std::unique_ptr<bresk_block>>& blocks, std::size_t entries)
{
    constexpr std::uint64_t small_entry = std::uint64_t{64} << 10;
    constexpr unsigned threads_for_small_entries = 6;
    std::uint64_t bytes = 0;
    for (const auto& block : blocks)
        for (const bresk_data_header& header : block->entries()) {
            // Copied out: the packed record's fields may not be bound by reference.
            const std::int32_t original = header.original_size;
            const std::int32_t stored = header.compressed_size;
            bytes += static_cast<std::uint64_t>(std::max({original, stored, 0}));
        }
    return entries != 0 && bytes / entries < small_entry ? threads_for_small_entries : ~0u;
}

}  // namespace

void bresk_archive::extract_all(const std::string& base_name, extract_observer& observer,
                                unsigned threads, std::size_t memory_cap) const
{
    const job_list jobs(blocks_, base_name);
    std::vector<job_record> records(std::min(jobs.count(), JOB_WINDOW));
    const auto record_of = [&](std::size_t index) -> job_record& { return records[index % JOB_WINDOW]; };
    // No more threads than entries, and at least the calling one.
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(jobs.count(), 1)));
    threads = std::min(threads, threads_worth_starting(blocks_, jobs.count()));
    memory_budget budget(memory_cap);
    std::vector<std::unique_ptr<budgeted_buffers>> buffers;
    for (unsigned worker = 0; worker < threads; ++worker)
        buffers.push_back(std::make_unique<budgeted_buffers>(budget));

    ordered_jobs plan;
    plan.run = [&](std::size_t index, unsigned worker) {
        job_record& record = record_of(index);
        record = job_record{jobs.job(index), {}, false};
        write_entry(*file_, record, *buffers[worker], observer);
    };
    plan.take = [&](std::size_t index) { report_written(observer, record_of(index)); };
    plan.undo = [&](std::size_t index) {
        const job_record& record = record_of(index);
        if (record.created)
            remove_file(record.job.file_name);
    };
    plan.stop_requested = [&] { return observer.interrupted(); };
    plan.stopped = [&] { throw bresk_error(ERR_INTERRUPTED, file_->path(), "interrupted"); };
    // A thread that waits or is done holds no share of the budget that
    // another thread waits for.
    plan.idle = [&](unsigned worker) { buffers[worker]->drop(); };
    plan.pause = [&](unsigned worker) {
        if (budget.has_waiters())
            buffers[worker]->drop();
    };
    run_in_order(jobs.count(), threads, plan);
}

void bresk_block::extract_block(const std::string& prefix, extract_observer& observer) const
{
    for (std::int32_t k = 0; k < count_; ++k)
        extract_entry(entry_file_name(prefix, k), k, observer);
}

void bresk_block::extract_entry(const std::string& file_name, int k, extract_observer& observer) const
{
    memory_budget budget(EXTRACTION_MEMORY_CAP);
    budgeted_buffers buffers(budget);
    job_record record{{this, k, file_name}, {}, false};
    write_entry(*file_, record, buffers, observer);
    report_written(observer, record);
}
