// extraction.cpp: writing the entries of the plan the walk made: one entry
// through a thread's fixed windows, and every entry on the pool of workers,
// their results taken in entry order.
#include "bresk_archive.h"

#include "archive_file.h"
#include "entry_workspace.h"
#include "output_file.h"
#include "platform.h"
#include "worker_pool.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <new>
#include <utility>

namespace {

// Feeds an entry's stream from the archive, in order, a window at a time.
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

class output_sink : public inflate_sink {
public:
    explicit output_sink(entry_output& output) : output_(output) {}
    void write(const unsigned char* bytes, std::size_t size) override { output_.write(bytes, size); }

private:
    entry_output& output_;
};

// Passes an entry's bytes on to its file, counting them for the progress line.
class counted_output : public entry_output {
public:
    counted_output(entry_output& output, std::atomic<std::uint64_t>* count) : output_(output), count_(count) {}

    void write(const unsigned char* bytes, std::size_t size) override
    {
        output_.write(bytes, size);
        add(size);
    }
    bool extend_to(std::uint64_t size, const stop_check& stop) override
    {
        if (!output_.extend_to(size, stop))
            return false;
        if (size > written_)
            add(size - written_);
        return true;
    }

private:
    void add(std::uint64_t size)
    {
        written_ += size;
        if (count_ != nullptr)
            count_->fetch_add(size, std::memory_order_relaxed);
    }

    entry_output& output_;
    std::atomic<std::uint64_t>* count_;
    std::uint64_t written_ = 0;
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

[[noreturn]] void throw_no_memory(const archive_file& file, const std::string& what, int k, int block)
{
    throw bresk_error(ERR_OUT_OF_MEMORY, file.path(), "cannot obtain " + what + " " + entry_label(k, block));
}

entry_outcome stopped_entry()
{
    entry_outcome outcome;
    outcome.stopped = true;
    return outcome;
}

}  // namespace

entry_outcome bresk_block::decode_entry(int k, entry_output& output, entry_workspace& workspace,
                                        const stop_check& stop) const
{
    const bresk_data_header& header = entries_[static_cast<std::size_t>(k)];
    const entry_extent& extent = extents_[static_cast<std::size_t>(k)];
    const part_name what{"data", number_, k};
    if (!workspace.obtain())
        throw_no_memory(*file_, std::to_string(workspace.memory_wanted()) + " bytes to extract", k, number_);

    entry_outcome outcome;
    if (header.compressed_size == header.original_size) {
        // Copied a window at a time, each read from its own place.
        const inflate_windows windows = workspace.windows();
        for (std::uint64_t done = 0; done < extent.size;) {
            if (stop())
                return stopped_entry();
            const auto piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(extent.size - done, windows.in_size));
            if (file_->read_some(extent.position + done, windows.in, piece, what) != piece)
                file_->throw_cut(extent.position, extent.size, what);
            output.write(windows.in, piece);
            done += piece;
        }
        outcome.original_size = extent.size;
        outcome.bytes_written = extent.size;
        return outcome;
    }

    check_original_size(*file_, header, k, number_);
    outcome.inflated = true;
    outcome.original_size = static_cast<std::uint64_t>(header.original_size);
    archive_source source(*file_, extent, what);
    output_sink sink(output);
    outcome.inflation = workspace.inflater().inflate(source, extent.size, sink, outcome.original_size,
                                                     workspace.windows(), &stop);
    if (outcome.inflation.status == inflate_status::stopped)
        return stopped_entry();
    // The inflater's own memory, not a fault of the entry: the run cannot go on.
    if (outcome.inflation.status == inflate_status::memory_error)
        throw_no_memory(*file_, "the inflater's working memory to inflate", k, number_);

    // A stream that ended early gives a short file; any failure gives a file
    // of the full original size whose unproduced tail is zeros.
    outcome.bytes_written = outcome.inflation.produced;
    if (outcome.inflation.status != inflate_status::ok) {
        if (!output.extend_to(outcome.original_size, stop))
            return stopped_entry();
        outcome.bytes_written = outcome.original_size;
    }
    return outcome;
}

entry_outcome bresk_block::extract_entry(const std::string& file_name, int k, entry_workspace& workspace,
                                         const stop_check& stop, written_file& written,
                                         std::atomic<std::uint64_t>* progress) const
{
    // Checked before the file is made, so that the entry leaves none.
    check_original_size(*file_, entries_[static_cast<std::size_t>(k)], k, number_);
    if (stop())
        return stopped_entry();
    // An entry that fails or stops leaves no part of its file behind, and
    // what stood at its name stays as it was.
    try {
        output_file output(file_name, file_->identity(), stop);
        counted_output counted(output, progress);
        const entry_outcome outcome = decode_entry(k, counted, workspace, stop);
        if (outcome.stopped)
            output.discard();
        else
            written = output.close();
        return outcome;
    } catch (const entry_stopped&) {
        return stopped_entry();
    } catch (const bresk_error&) {
        // Once a stop is asked, a failure is the stop's: an interrupted call
        // or a wait given up.
        if (stop())
            return stopped_entry();
        throw;
    }
}

namespace {

std::string entry_file_name(const std::string& base_name, int block, int k)
{
    return base_name + "_b" + std::to_string(block) + "_" + std::to_string(k) + ".raw";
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

    // The block and the entry in it of job `index`.
    std::pair<const bresk_block*, int> entry(std::size_t index) const
    {
        // The last block that starts at or before `index` holds it: a block
        // without entries starts where the next one does.
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), index);
        const auto number = static_cast<std::size_t>(after - starts_.begin()) - 1;
        return {blocks_[number].get(), static_cast<int>(index - starts_[number])};
    }

    std::string file_name(const bresk_block& block, int k) const
    {
        return entry_file_name(base_name_, block.number(), k);
    }

    // Whether `file_name` (without its folder) is one of the output names,
    // and of which job.
    bool names_an_entry(const std::string& file_name, std::size_t* index = nullptr) const
    {
#ifdef _WIN32
        const std::size_t slash = base_name_.find_last_of("/\\");
#else
        const std::size_t slash = base_name_.rfind('/');
#endif
        const std::string base = slash == std::string::npos ? base_name_ : base_name_.substr(slash + 1);
        // BASE_bI_K.raw, I and K plain decimal.
        if (file_name.compare(0, base.size(), base) != 0)
            return false;
        std::size_t at = base.size();
        const auto number = [&](const char* before, unsigned long& value) {
            const std::size_t length = std::char_traits<char>::length(before);
            if (file_name.compare(at, length, before) != 0)
                return false;
            at += length;
            const std::size_t start = at;
            // Nine digits at most: more than any count here, and within an
            // unsigned long everywhere.
            while (at < file_name.size() && file_name[at] >= '0' && file_name[at] <= '9' && at - start < 10)
                ++at;
            if (at == start || at - start > 9 || (file_name[start] == '0' && at - start > 1))
                return false;
            value = std::stoul(file_name.substr(start, at - start));
            return true;
        };
        unsigned long block = 0;
        unsigned long k = 0;
        if (!(number("_b", block) && number("_", k) && file_name.compare(at, std::string::npos, ".raw") == 0 &&
              block < blocks_.size() && k < static_cast<unsigned long>(blocks_[block]->count())))
            return false;
        if (index != nullptr)
            *index = starts_[block] + k;
        return true;
    }

private:
    const std::vector<std::unique_ptr<bresk_block>>& blocks_;
    const std::string& base_name_;
    std::vector<std::size_t> starts_;  // of each block's first entry
    std::size_t count_ = 0;
};

// What a job leaves for the thread that takes it, in a ring of JOB_WINDOW.
struct job_record {
    const bresk_block* block = nullptr;
    int entry = 0;
    std::string file_name;
    entry_outcome outcome;
    written_file written;
};

// The files that replacements put aside: what stood at a name, now at a
// hidden name beside it. Removing a file frees its blocks, which on ext4
// waits for the journal; done on the taking thread, in entry order, that
// made unpacking 20,000 files over their earlier selves three times slower
// than removing them on the workers between entries, as this does. What is
// left when the run ends, however it ends, goes then.
class put_aside_files {
public:
    ~put_aside_files() { remove(~std::size_t{0}); }

    void add(std::string name)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(std::move(name));
    }

    // Removes up to `count` of them.
    void remove(std::size_t count)
    {
        for (; count != 0; --count) {
            std::string name;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (names_.empty())
                    return;
                name = std::move(names_.back());
                names_.pop_back();
            }
            remove_file(name);
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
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

extraction_end bresk_archive::extract_all(const std::string& base_name, extract_observer& observer,
                                          const stop_flag& stop, unsigned threads) const
{
    const job_list jobs(blocks_, base_name);
    std::vector<job_record> records(std::min(jobs.count(), JOB_WINDOW));
    const auto record_of = [&](std::size_t index) -> job_record& { return records[index % JOB_WINDOW]; };
    // No more threads than entries, and at least the calling one.
    threads = static_cast<unsigned>(
        std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(jobs.count(), 1)));
    threads = std::min(threads, threads_worth_starting(blocks_, jobs.count()));
    // One workspace a thread, each with its windows and its inflater's
    // memory had here, on this thread, before any worker starts: only as
    // many threads start as there is memory for, so that a limit that fits
    // one thread gives the result of one thread, and a failed entry tried
    // again alone finds the calling thread's memory had. Where the calling
    // thread's own cannot be had, its first entry fails, as on one thread.
    const auto ready = [](entry_workspace& workspace) {
        return workspace.obtain() && workspace.inflater().prepare();
    };
    std::vector<std::unique_ptr<entry_workspace>> workspaces;
    workspaces.push_back(std::make_unique<entry_workspace>());
    if (ready(*workspaces[0])) {
        try {
            while (workspaces.size() < threads) {
                auto workspace = std::make_unique<entry_workspace>();
                if (!ready(*workspace))
                    break;
                workspaces.push_back(std::move(workspace));
            }
        } catch (const std::bad_alloc&) {
            // fewer threads, then
        }
    }
    threads = static_cast<unsigned>(workspaces.size());

    // Before this run makes a file of its own. An entry whose name is a FIFO
    // or a device runs only in its turn: what it wrote there cannot be taken
    // back, so no retry of an earlier entry may have to run it again. One
    // made there during the run is written in place all the same.
    std::vector<bool> in_turn_only(jobs.count(), false);
    for (const std::string& name : look_at_output_folder(
             base_name, [&](const std::string& name) { return jobs.names_an_entry(name); })) {
        std::size_t index = 0;
        if (jobs.names_an_entry(name, &index))
            in_turn_only[index] = true;
    }

    // Declared before the pool runs, so that they outlive the workers.
    put_aside_files put_aside;
    std::atomic<std::uint64_t> written_so_far{0};
    ordered_jobs plan;
    plan.run = [&](std::size_t index, unsigned worker, const stop_check& stop_entry) {
        // Two for each entry keep up with the taking thread's one.
        put_aside.remove(2);
        job_record& record = record_of(index);
        const auto [block, k] = jobs.entry(index);
        record.block = block;
        record.entry = k;
        record.file_name = jobs.file_name(*block, k);
        record.written = written_file();
        record.outcome =
            block->extract_entry(record.file_name, k, *workspaces[worker], stop_entry, record.written, &written_so_far);
        return record.outcome.stopped ? job_end::abandoned : job_end::done;
    };
    plan.take = [&](std::size_t index) {
        job_record& record = record_of(index);
        // A replacement takes the place of what stood at its name only now,
        // in entry order, so that a run that stops or fails before this
        // entry leaves that as it was.
        std::string aside;
        record.written.put_in_place(aside);
        if (!aside.empty())
            put_aside.add(std::move(aside));
        const entry_outcome& outcome = record.outcome;
        observer.entry_written({record.file_name, record.block->number(), record.entry, outcome.bytes_written,
                                outcome.inflated, outcome.inflation, outcome.original_size});
    };
    plan.undo = [&](std::size_t index) { record_of(index).written.take_back(); };
    plan.in_turn_only = [&](std::size_t index) { return in_turn_only[index]; };
    plan.tick = [&] { observer.bytes_written(written_so_far.load(std::memory_order_relaxed)); };
    plan.may_retry = [](const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const bresk_error& error) {
            return error.retryable();
        } catch (...) {
            return true;
        }
    };
    return run_in_order(jobs.count(), threads, plan, stop) == pool_end::complete ? extraction_end::complete
                                                                                 : extraction_end::stopped;
}
