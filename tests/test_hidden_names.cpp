// Where files cannot be nameless, every entry is written at a hidden name
// beside its own: an entry that is stopped or fails leaves nothing there,
// and what a run killed outright left there is removed by the next run.
#include "guard_support.h"

#include "bresk_error.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct quiet_observer : extract_observer {
    void entry_written(const written_entry&) override {}
};

// A limit on the size of the files this process writes, with SIGXFSZ
// ignored so that a write past it fails with EFBIG instead of killing the
// tests; both as they were at its end.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &handler_before_);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &before_);
        sigaction(SIGXFSZ, &handler_before_, nullptr);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
    bool set() const { return set_; }

private:
    rlimit before_{};
    struct sigaction handler_before_ {};
    bool set_ = false;
};

// Writes entry 0 of the archive at `archive_path` to `file_name` on this
// thread, the stop asked between its windows answered by `stop`, which is
// given the bytes out so far.
written_entry extract_first_entry(const std::string& archive_path, const std::string& file_name,
                                  const std::function<bool(std::uint64_t written)>& stop)
{
    std::ostringstream report;
    const bresk_archive archive(archive_path, report);
    entry_workspace workspace;
    std::atomic<std::uint64_t> progress{0};
    written_file written;
    return extract_entry(*archive.blocks()[0], 0, file_name, workspace, [&] { return stop(progress.load()); },
                         written, &progress);
}

}  // namespace

// An entry stopped between its windows and one that meets a file size
// limit (as a full disk would stop it) leave no file, at its name or at
// the hidden one it was written at; the entries before it stay.
TEST(HiddenNames, AnEntryThatIsStoppedOrFailsLeavesNothingAtAHiddenName)
{
    const byte_vector big = asset_like_bytes(std::size_t{4} << 20, 9, 0.5);
    const byte_vector zeros_archive = archive_of_zeros(std::size_t{16} << 20);
    const byte_vector limited_archive =
        build_archive(archive_of({stored_entry(text_bytes("zero")), stored_entry(big)})).data;
    const nameless_files_off hidden_only;
    {
        SCOPED_TRACE("stopped");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), zeros_archive);
        const written_entry entry = extract_first_entry(work.file("in.bresk"), work.file(output_name(0)),
                                                        [](std::uint64_t written) { return written >= (4u << 20); });
        EXPECT_TRUE(entry.stopped);
        // The entry alone, not a run: what a run keeps while it may use
        // hidden names is the run's to remove.
        EXPECT_EQ(hidden_names_in(work), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(work.file(output_name(0))));
    }
    for (const unsigned threads : {1u, 2u}) {
        SCOPED_TRACE("a file size limit, " + std::to_string(threads) + " threads");
        scratch_directory work;
        write_bytes(work.file("in.bresk"), limited_archive);
        std::ostringstream report;
        const bresk_archive archive(work.file("in.bresk"), report);
        quiet_observer observer;
        const stop_flag never;
        std::optional<bresk_error> failure;
        {
            const file_size_limit limit(1 << 20);
            ASSERT_TRUE(limit.set());
            try {
                extract_all(archive, work.file("out"), observer, never, threads);
            } catch (const bresk_error& error) {
                failure = error;
            }
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->path(), work.file(output_name(1)));
        EXPECT_EQ(failure->cause(), "cannot write the file: File too large");
        EXPECT_EQ(failure->exit_status(), 5);
        EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", output_name(0)}));
    }
}

// A run killed outright while it writes an entry at a hidden name leaves
// that file behind; the next run into the same names removes it before it
// writes, since the process that made it has ended. The killed run is a
// child of the tests, nameless files off, that kills itself once 1 MiB of
// its entry is out; the next run is the program.
TEST(HiddenNames, WhatAKilledRunLeftAtAHiddenNameIsRemovedByTheNextRun)
{
    const byte_vector big = asset_like_bytes(std::size_t{4} << 20, 10, 0.5);
    const byte_vector archive_bytes = build_archive(archive_of({stored_entry(big)})).data;
    const nameless_files_off hidden_only;
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive_bytes);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        extract_first_entry(work.file("in.bresk"), work.file(output_name(0)), [](std::uint64_t written) {
            if (written >= (1u << 20))
                raise(SIGKILL);
            return false;
        });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::vector<std::string> left = hidden_names_in(work);
    ASSERT_EQ(left.size(), 1u) << "what the killed run left";
    EXPECT_EQ(left[0].rfind("." + output_name(0) + ".bresk-", 0), 0u) << left[0];

    // The next run is the program itself, a process of its own.
    const run_result next = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", output_name(0)}));
    EXPECT_TRUE(same_bytes(read_bytes(work.file(output_name(0))), big));
}

#endif
