// run_program.h: runs a program as a child process and collects its exit
// status and both output streams, for the end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct run_options {
    run_options() = default;
    // Implicit, so that {directory} reads well at call sites.
    run_options(std::string directory) : working_directory(std::move(directory)) {}

    std::string working_directory;  // empty: the test's own
    std::string stdout_path;        // empty: captured into run_result::out
    // The child starts with every signal at its default action and none
    // blocked, as a shell starts it; a limit on file size kills it by SIGXFSZ
    // unless it ignores the signal itself.
    long long file_size_limit = -1; // RLIMIT_FSIZE for the child
    // POSIX only. Signals the child starts with ignored, as `nohup` starts it.
    std::vector<int> ignored_signals;
    // RLIMIT_AS for the child, in bytes; POSIX only, and not under an
    // emulator, which ignores it (run_program throws).
    long long address_space_limit = -1;
    // A pseudo-terminal for the child's standard error (and, when asked, its
    // standard output, which stdout_path then does not name); what the child
    // writes to it goes to run_result::terminal, byte for byte. POSIX only.
    bool stderr_to_terminal = false;
    bool stdout_to_terminal = false;
    // POSIX only. The width the pseudo-terminal gives, set before the child
    // starts; 0: left as it comes (Linux says 0 columns then).
    int terminal_columns = 0;
    // POSIX only. Standard output is a pipe whose reader takes this many bytes
    // (into run_result::out) and then closes it, as `| head -c N` does.
    long long stdout_pipe_bytes = -1;
    // POSIX only. Standard output is a pipe that nobody reads: the test holds
    // it open, unread, until the child ends, as `| sleep 30` does.
    bool stdout_pipe_unread = false;
    // POSIX only. The child runs with descriptor 1 closed.
    bool stdout_closed = false;
    // Linux only. The child may run on this many of the parent's processors
    // (its CPU affinity), which is the thread count bresk takes; 0: all.
    int processors = 0;
    // POSIX only. Called with the child's process id while it runs (after the
    // pipe, if any, was read and closed), e.g. to signal it.
    std::function<void(int child)> while_running;
    // A child still running this long after it started (or after
    // while_running returned) is killed, and run_result::timed_out set.
    int timeout_seconds = 120;
};

struct run_result {
    // The status the child exited with; -1 when a signal ended it, so that a
    // child killed by SIGINT never reads as one that called exit(130).
    int exit_status = -1;
    int term_signal = 0;  // the signal that ended the child, 0 when it exited
    bool timed_out = false;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the child's peak resident memory
    std::string terminal;  // what was written to the pseudo-terminal
};

run_result run_program(const std::vector<std::string>& arguments, const run_options& options = {});

// True where the tests run under an emulator that also starts every program
// of this build (qemu-user for a Linux cross build), for the tests whose
// subject cannot exist there.
#ifdef BRESK_EMULATOR
constexpr bool under_emulator = true;
#else
constexpr bool under_emulator = false;
#endif

// The command line that starts a program of this build, named by the path the
// build gave it: the path, after the emulator's command where there is one.
std::vector<std::string> built_program_command(const std::string& program);

// The peak resident memory that the emulator takes to run the smallest run of
// bresk (the usage text), to be added to a bound on a child's resident memory;
// 0 where there is no emulator. Under wine, which the Windows build's tests
// run on, the program's working set holds wine's own too, so it is measured
// there as well. Measured once.
long emulator_resident_kib();

// Runs a program of this build, named by the path the build gave it.
run_result run_built_program(const std::string& program, const std::vector<std::string>& arguments,
                             const run_options& options = {});
// Runs the bresk program built with the tests.
run_result run_bresk(const std::vector<std::string>& arguments, const run_options& options = {});

// A fresh directory for one test, removed with everything in it at the end.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the files in the directory, sorted.
    std::vector<std::string> list() const;

private:
    std::string path_;
};
