// extraction.cpp: every entry of the plan on the pool of workers, each
// through its thread's windows, their results taken in entry order.
#include "extraction.h"

#include "entry_workspace.h"
#include "output_file.h"
#include "inflate/parallel_inflate.h"
#include "platform.h"
#include "worker_pool.h"
#include "worker_thread.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace {

// Job i is entry number i of the whole archive, in chain order.
class job_list {
public:
    job_list(const std::vector<std::unique_ptr<bresk_block>>& blocks, const std::string& base_name)
        : blocks_(blocks), order_(blocks), base_name_(base_name)
    {
    }

    std::size_t count() const { return order_.count(); }

    // The block and the entry in it of job `index`.
    std::pair<const bresk_block*, int> entry(std::size_t index) const { return order_.entry(index); }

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
            *index = order_.index(block, static_cast<int>(k));
        return true;
    }

private:
    const std::vector<std::unique_ptr<bresk_block>>& blocks_;
    entry_order order_;
    const std::string& base_name_;
};

// What a job leaves for the thread that takes it.
struct job_record {
    written_entry entry;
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

// Creating a file and linking it to its name take its folder's lock, so
// files are made one at a time however many threads ask; for small entries
// that is most of the work, and past a few threads the ones waiting for the
// lock only slow the one holding it. Measured on 15 cores, 20,000 entries of
// 9 KB: 0.44 s on 4 threads, 0.39 on 6, 0.41 on 8 and 10, 0.44 on 15.
// Archives of larger entries use every thread.
unsigned threads_worth_starting(const bresk_archive& archive)
{
    constexpr std::uint64_t small_entry = std::uint64_t{64} << 10;
    constexpr unsigned threads_for_small_entries = 6;
    const std::size_t entries = archive.entry_count();
    return entries != 0 && archive.output_bytes() / entries < small_entry ? threads_for_small_entries : ~0u;
}

// The compressed size of the archive's largest compressed entry.
std::uint64_t largest_stream(const bresk_archive& archive)
{
    std::uint64_t largest = 0;
    for (const auto& block : archive.blocks())
        for (std::size_t k = 0; k < block->entries().size(); ++k) {
            const bresk_data_header& header = block->entries()[k];
            if (!stored_as_is(header))
                largest = std::max<std::uint64_t>(largest, block->extents()[k].size);
        }
    return largest;
}

}  // namespace

extraction_end extract_all(const bresk_archive& archive, const std::string& base_name, extract_observer& observer,
                           const stop_flag& stop, unsigned threads)
{
    const job_list jobs(archive.blocks(), base_name);
    const unsigned wanted = std::max(threads, 1u);
    // No more threads than entries, and at least the calling one.
    threads = static_cast<unsigned>(
        std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(jobs.count(), 1)));
    threads = std::min(threads, threads_worth_starting(archive));
    // Before this run makes a file of its own, and before the threads'
    // memory is had, as on one thread: what stands at each name is
    // read off the folder's listing once, so that no entry looks at its
    // name again. An entry whose name is a FIFO or a device runs only in
    // its turn: what it wrote there cannot be taken back, so no retry of an
    // earlier entry may have to run it again.
    enum class name_seen : unsigned char { free, standing, in_place };
    const output_folder folder =
        look_at_output_folder(base_name, [&](const std::string& name) { return jobs.names_an_entry(name); });
    // Unread, every name is looked at by its entry.
    std::vector<name_seen> seen(jobs.count(), folder.listed ? name_seen::free : name_seen::standing);
    const auto mark = [&](const std::vector<std::string>& names, name_seen as) {
        for (const std::string& name : names) {
            std::size_t index = 0;
            if (jobs.names_an_entry(name, &index))
                seen[index] = as;
        }
    };
    mark(folder.standing, name_seen::standing);
    mark(folder.in_place, name_seen::in_place);

    // One workspace a thread, each with its windows and its inflater's
    // memory had here, on this thread, before any worker starts: only as
    // many threads start as there is memory for, so that a limit that fits
    // one thread gives the result of one thread, and a failed entry tried
    // again alone finds the calling thread's memory had. Where the calling
    // thread's own cannot be had, its first entry fails, as on one thread.
    const auto ready = [](entry_workspace& workspace) {
        return workspace.obtain() && workspace.inflater().prepare();
    };
    // A thread more is had only with memory to spare after it: what its
    // entries ask for as they go must not find the limit that one thread
    // does not.
    std::vector<std::unique_ptr<entry_workspace>> workspaces;
    workspaces.push_back(std::make_unique<entry_workspace>());
    if (ready(*workspaces[0])) {
        try {
            while (workspaces.size() < threads) {
                auto workspace = std::make_unique<entry_workspace>();
                if (!ready(*workspace) || !memory_to_spare(workspaces.size() * WORKER_STACK_SIZE))
                    break;
                workspaces.push_back(std::move(workspace));
            }
        } catch (const std::bad_alloc&) {
            // fewer threads, then
        }
    }
    threads = static_cast<unsigned>(workspaces.size());
    // A stream large enough to keep cores busy takes helpers, as many as
    // the threads asked for beside its own: they decode its chunks while
    // its thread takes them in order, or, for a lone helper, inflates up to
    // the chunk it gave it far enough ahead (parallel_inflate.cpp).
    std::unique_ptr<chunk_helpers> helpers;
    if (wanted >= 2 && workspaces[0]->inflater().resumable() != nullptr &&
        chunking{}.takes_helpers(largest_stream(archive))) {
        try {
            helpers = std::make_unique<chunk_helpers>(wanted - 1);
        } catch (const std::bad_alloc&) {
            // each stream on its own thread, then
        }
        // With the pool's workers still to start beside them.
        if (helpers && (helpers->threads() == 0 || !memory_to_spare((threads - 1) * WORKER_STACK_SIZE)))
            helpers.reset();
        if (helpers)
            for (const auto& workspace : workspaces)
                workspace->share(helpers.get());
    }

    // Declared before the pool runs, so that they outlive the workers; the
    // run's lock files go last, once every hidden name it made is gone.
    struct claims_released {
        ~claims_released() { release_hidden_name_claims(); }
    } const release_claims_at_end;
    put_aside_files put_aside;
    std::atomic<std::uint64_t> written_so_far{0};
    jobs_with_results<job_record> plan;
    plan.run = [&](std::size_t index, unsigned worker, const stop_check& stop_entry, job_record& record) {
        const auto [block, k] = jobs.entry(index);
        record.entry = extract_entry(*block, k, jobs.file_name(*block, k), *workspaces[worker], stop_entry,
                                     record.written, &written_so_far, seen[index] == name_seen::free);
        return record.entry.stopped ? job_end::abandoned : job_end::done;
    };
    plan.take = [&](std::size_t, job_record& record) {
        // A replacement takes the place of what stood at its name only now,
        // in entry order, so that a run that stops or fails before this
        // entry leaves that as it was.
        std::string aside;
        record.written.put_in_place(aside);
        if (!aside.empty())
            put_aside.add(std::move(aside));
        observer.entry_written(record.entry);
    };
    plan.undo = [](std::size_t, job_record& record) { record.written.take_back(); };
    // Two for each entry keep up with the taking thread's one.
    plan.between_jobs = [&] { put_aside.remove(2); };
    plan.in_turn_only = [&](std::size_t index) { return seen[index] == name_seen::in_place; };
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
