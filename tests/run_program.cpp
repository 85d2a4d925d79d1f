// run_program.cpp: child processes for the end-to-end tests, on POSIX systems
// and on Windows (where the tests also run under wine).
#include "run_program.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

// A path that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps line ends as the child wrote them.
std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

#ifdef _WIN32

namespace {

// Quotes one argument so that the child's runtime splits it back unchanged.
std::string quoted(const std::string& argument)
{
    // An empty argument must still get quotes, or it would vanish from the command line and shift
    // the ones after it.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known, since they only escape when
        // a quote follows. One backslash before a quote becomes 1 * 2 + 1 = 3, then the quote; one
        // before a letter stays one.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows these, so they are doubled: an argument ending in one backslash
    // ends in two and then the quote.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// Arguments and paths are UTF-8 here; the system takes them as UTF-16, so
// that names in any language reach the child unchanged.
std::wstring widen(const std::string& utf8)
{
    // MultiByteToWideChar treats a length of 0 as an error, so the empty string is answered here.
    if (utf8.empty())
        return {};
    // The first call only measures, the second fills. With the length given, no terminator is
    // counted; the wstring keeps its own.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

// The TRUE in the attributes is what lets the child inherit the handle. The caller owns it and has
// to close it.
HANDLE inheritable(const std::string& path, bool write)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Both streams go to files rather than pipes, so a child that writes a lot never blocks on a
// parent that only waits. The files are read after the child has ended and before `capture`
// removes its directory on return.
run_result run_program(const std::vector<std::string>& arguments, const run_options& options)
{
    scratch_directory capture;
    const std::string out_path =
        options.stdout_path.empty() ? capture.file("stdout") : options.stdout_path;
    const std::string err_path = capture.file("stderr");

    std::string command_line;
    for (const std::string& argument : arguments)
        command_line += (command_line.empty() ? "" : " ") + quoted(argument);

    if (options.stdout_pipe_bytes >= 0 || options.stdout_pipe_unread || options.stdout_closed ||
        options.while_running)
        throw std::runtime_error("a pipe, a closed standard output and signals are for POSIX children");
    HANDLE out = inheritable(out_path, true);
    HANDLE err = inheritable(err_path, true);
    HANDLE in = inheritable("NUL", false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line it is given, so it gets a buffer of its own.
    std::wstring wide_command_line = widen(command_line);
    const std::wstring directory = widen(options.working_directory);
    // With no application name, the system takes the program from the first word of the command
    // line, which is why that word is quoted like the others. A null directory means the parent's
    // own.
    const BOOL started = CreateProcessW(
        nullptr, wide_command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
        directory.empty() ? nullptr : directory.c_str(), &startup, &process);
    // Read before the CloseHandle calls, which could replace the error code.
    const DWORD start_error = started ? 0 : GetLastError();
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    if (!started)
        throw std::runtime_error("cannot start " + command_line + " (system error " +
                                 std::to_string(start_error) + ")");
    run_result result;
    // Termination is only requested by TerminateProcess, so a second wait follows: the exit code
    // and the captured files are final only once the process has ended. A child stopped this way
    // reports status 1 along with timed_out.
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout_seconds) * 1000) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // The process handle must still be open here. The peak comes in bytes and is kept in KiB; it
    // stays 0 when the query fails.
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
        result.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.exit_status = static_cast<int>(code);
    if (options.stdout_path.empty())
        result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

#else

namespace {

// Reads up to `size` bytes from `descriptor`, giving up after `seconds`.
std::string read_from_pipe(int descriptor, long long size, int seconds)
{
    std::string bytes;
    // A pipe may hand over less than asked, so reading goes on until `size` bytes are in, the
    // writer closes, or one wait runs out. The time limit applies to each wait anew, not to the
    // whole read.
    while (static_cast<long long>(bytes.size()) < size) {
        pollfd ready{descriptor, POLLIN, 0};
        if (poll(&ready, 1, seconds * 1000) <= 0)
            break;
        char chunk[4096];
        // Never asks for more than is still due: for 5000 bytes, at most 4096 and then, after a
        // full chunk, 904.
        const auto wanted = static_cast<std::size_t>(
            std::min<long long>(size - static_cast<long long>(bytes.size()), sizeof chunk));
        const ssize_t got = read(descriptor, chunk, wanted);
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

// The parent's side of a pseudo-terminal; the child opens its side by name.
struct pseudo_terminal {
    pseudo_terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The child's side can be opened only after grantpt and unlockpt. The close-on-exec flag
        // keeps the parent's side out of the program the child becomes.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ptsname(master) == nullptr)
            throw std::runtime_error("cannot open a pseudo-terminal");
        // ptsname returns storage that a later call may overwrite, so the name is copied.
        slave_name = ptsname(master);
    }
    ~pseudo_terminal() { close(master); }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    // Appends what the child wrote, waiting up to `milliseconds` for it;
    // false once nothing more came.
    bool read_into(std::string& out, int milliseconds) const
    {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) <= 0)
            return false;
        char bytes[4096];
        const ssize_t got = read(master, bytes, sizeof bytes);
        if (got <= 0)
            return false;  // EIO on Linux once the child's side is closed and drained
        out.append(bytes, static_cast<std::size_t>(got));
        return true;
    }

    int master = -1;
    std::string slave_name;
};

}  // namespace

// The child sets itself up between fork and execv. The parent then serves the pipe, calls
// while_running, and polls for the end while draining the terminal; captured files are read last,
// once the child has been reaped.
run_result run_program(const std::vector<std::string>& arguments, const run_options& options)
{
#ifdef BRESK_EMULATOR
    // qemu-user takes a guest's RLIMIT_AS and ignores it: a limit asked for
    // here would hold nothing.
    if (options.address_space_limit >= 0)
        throw std::runtime_error("an address space limit does not hold under the emulator");
#endif
    scratch_directory capture;
    const std::string out_path =
        options.stdout_path.empty() ? capture.file("stdout") : options.stdout_path;
    const std::string err_path = capture.file("stderr");
    std::unique_ptr<pseudo_terminal> terminal;
    if (options.stderr_to_terminal || options.stdout_to_terminal)
        terminal = std::make_unique<pseudo_terminal>();
    const char* terminal_name = terminal ? terminal->slave_name.c_str() : nullptr;

    // Built before the fork, so the child need not allocate for it. The pointers refer into
    // `arguments`, and execv needs the closing null.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // -1 marks "no pipe"; the tests of out_pipe below rely on it.
    int out_pipe[2] = {-1, -1};
    if ((options.stdout_pipe_bytes >= 0 || options.stdout_pipe_unread) && pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    // This branch leaves only through execv or _exit, which skips the exit handlers and stdio
    // buffers copied from the parent. Status 126 means the setup failed, 127 that the program
    // could not be started.
    if (child == 0) {
        // The signal mask and ignored signals survive execv, so whatever the parent had set would
        // otherwise reach the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP})
            signal(number, SIG_DFL);
        // Comes after the reset to defaults, so a signal named in both lists, such as SIGINT, ends
        // up ignored.
        for (const int number : options.ignored_signals)
            signal(number, SIG_IGN);
        int tty = -1;
        if (terminal_name != nullptr) {
            tty = open(terminal_name, O_RDWR | O_NOCTTY);
            termios attributes{};
            if (tty < 0 || tcgetattr(tty, &attributes) != 0)
                _exit(126);
            attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\n" to "\r\n"
            if (tcsetattr(tty, TCSANOW, &attributes) != 0)
                _exit(126);
            if (options.terminal_columns > 0) {
                winsize size{};
                size.ws_row = 24;
                size.ws_col = static_cast<unsigned short>(options.terminal_columns);
                if (ioctl(tty, TIOCSWINSZ, &size) != 0)
                    _exit(126);
            }
        }
        // The terminal wins over the pipe, and the pipe over a file; out_path is created only in
        // the last case.
        const int out = options.stdout_to_terminal ? tty
                        : out_pipe[1] >= 0         ? out_pipe[1]
                                                   : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = options.stderr_to_terminal ? tty : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0)
            _exit(126);
        // While the child held a read end itself, the parent's closing of its own would not break
        // the pipe, and the child would block on a full pipe instead of getting SIGPIPE.
        if (out_pipe[0] >= 0)
            close(out_pipe[0]);
        if (options.stdout_closed)
            close(1);
        // Done after the output files are opened, so a relative stdout_path is taken from the
        // parent's directory. A relative program path, however, is looked up from the new one.
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
#ifdef __linux__
        if (options.processors > 0) {
            cpu_set_t allowed;
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
                _exit(126);
            int kept = 0;
            // `kept` counts only processors that were allowed to begin with. With 2, 3, 5 and 7
            // allowed and two asked for, 2 and 3 stay while 5 and 7 are cleared; asking for more
            // than there are keeps them all.
            for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed) && kept++ >= options.processors)
                    CPU_CLR(cpu, &allowed);
            if (sched_setaffinity(0, sizeof allowed, &allowed) != 0)
                _exit(126);
        }
#endif
        // Soft and hard limit are set alike, so an unprivileged child cannot raise it again. It
        // also covers the captured output files, since the child writes those too.
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        // The limit binds this process at once and survives execv, so it is left to the last step.
        if (options.address_space_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                               static_cast<rlim_t>(options.address_space_limit)};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        // execv returns only on failure, and it does not search PATH: argv[0] has to be a path.
        execv(argv[0], argv.data());
        _exit(127);
    }
    run_result result;
    if (out_pipe[0] >= 0) {
        // With the parent's write end open, the read below would never see the end of the stream.
        close(out_pipe[1]);
        if (!options.stdout_pipe_unread) {
            result.out = read_from_pipe(out_pipe[0], options.stdout_pipe_bytes, options.timeout_seconds);
            close(out_pipe[0]);
            out_pipe[0] = -1;
        }
    }
    // The child has not been waited for yet, so its process id cannot pass to another process even
    // if it has already ended.
    if (options.while_running)
        options.while_running(static_cast<int>(child));

    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    for (;;) {
        // Polled rather than blocking, because the parent must keep emptying the terminal: a child
        // that filled its buffer would wait forever.
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("wait4 failed");
        // The kill is sent once, and the loop goes on so that wait4 still collects the status and
        // usage. Such a child shows exit_status -1 and term_signal SIGKILL.
        if (std::chrono::steady_clock::now() > deadline && !result.timed_out) {
            result.timed_out = true;
            kill(child, SIGKILL);
        }
        // Sleeps only when nothing was read, so a busy terminal is drained without pauses.
        if (!terminal || !terminal->read_into(result.terminal, 20))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child's last output can still be in the terminal after it was reaped; it is taken
    // without waiting.
    if (terminal)
        while (terminal->read_into(result.terminal, 0)) {
        }
    if (out_pipe[0] >= 0)
        close(out_pipe[0]);  // the unread pipe
    result.max_rss_kib = usage.ru_maxrss;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bool piped = options.stdout_pipe_bytes >= 0 || options.stdout_pipe_unread;
    // In the other cases no capture file was made, and reading it would replace the bytes taken
    // from the pipe with an empty string.
    if (options.stdout_path.empty() && !piped && !options.stdout_to_terminal)
        result.out = slurp(out_path);
    if (!options.stderr_to_terminal)
        result.err = slurp(err_path);
    return result;
}

#endif

std::vector<std::string> built_program_command(const std::string& path)
{
    std::string program = path;
#ifdef _WIN32
    // Built on a Unix host and run under wine, which shows its root as drive Z:.
    if (!program.empty() && program[0] == '/')
        program = "Z:" + program;
#endif
    // The emulator's words come first, then the program, so the caller can append arguments at the
    // end. The braces let BRESK_EMULATOR stand for several string literals separated by commas.
    std::vector<std::string> command;
#ifdef BRESK_EMULATOR
    // With no binfmt_misc to hand the target's programs to the emulator, the
    // emulator running the tests starts them itself.
    for (const char* word : {BRESK_EMULATOR})
        command.emplace_back(word);
#endif
    command.push_back(program);
    return command;
}

run_result run_built_program(const std::string& path, const std::vector<std::string>& arguments,
                             const run_options& options)
{
    std::vector<std::string> command = built_program_command(path);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, options);
}

run_result run_bresk(const std::vector<std::string>& arguments, const run_options& options)
{
    return run_built_program(BRESK_PROGRAM, arguments, options);
}

long emulator_resident_kib()
{
#if defined(BRESK_EMULATOR) || defined(_WIN32)
    // A static local, so the first call runs the program and later calls reuse its figure.
    static const long resident = run_bresk({}).max_rss_kib;
    return resident;
#else
    return 0;
#endif
}

scratch_directory::scratch_directory()
{
    static std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "bresk-test-%016llx",
                      static_cast<unsigned long long>(random()));
        const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        // create_directory returns false when the name is already there, and another name is
        // drawn; other failures throw. The name takes 11 + 16 characters and its terminator, 28 of
        // the 32 bytes.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}

scratch_directory::~scratch_directory()
{
    // The error_code form keeps a failed removal from throwing out of a destructor; what could not
    // be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_directory::list() const
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(path_))
        names.push_back(item.path().filename().u8string());
    // Directory order is unspecified, so sorting is what lets tests compare against a fixed list.
    // Subdirectories are listed by name too, but not entered.
    std::sort(names.begin(), names.end());
    return names;
}
