// run_program.cpp: child processes for the end-to-end tests, on POSIX systems
// and on Windows (where the tests also run under wine).
#include "run_program.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace {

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
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

HANDLE inheritable(const std::string& path, bool write)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

run_result run_program(const std::vector<std::string>& arguments, const run_options& options)
{
    scratch_directory capture;
    const std::string out_path =
        options.stdout_path.empty() ? capture.file("stdout") : options.stdout_path;
    const std::string err_path = capture.file("stderr");

    std::string command_line;
    for (const std::string& argument : arguments)
        command_line += (command_line.empty() ? "" : " ") + quoted(argument);

    HANDLE out = inheritable(out_path, true);
    HANDLE err = inheritable(err_path, true);
    HANDLE in = inheritable("NUL", false);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(
        nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
        options.working_directory.empty() ? nullptr : options.working_directory.c_str(), &startup,
        &process);
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    if (!started)
        throw std::runtime_error("cannot start " + command_line);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    PROCESS_MEMORY_COUNTERS memory{};
    run_result result;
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

run_result run_program(const std::vector<std::string>& arguments, const run_options& options)
{
    scratch_directory capture;
    const std::string out_path =
        options.stdout_path.empty() ? capture.file("stdout") : options.stdout_path;
    const std::string err_path = capture.file("stderr");

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0)
            _exit(126);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        if (options.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    run_result result;
    result.max_rss_kib = usage.ru_maxrss;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (options.stdout_path.empty())
        result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

#endif

run_result run_bresk(const std::vector<std::string>& arguments, const run_options& options)
{
    std::string program = BRESK_PROGRAM;
#ifdef _WIN32
    // Built on a Unix host and run under wine, which shows its root as drive Z:.
    if (!program.empty() && program[0] == '/')
        program = "Z:" + program;
#endif
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, options);
}

scratch_directory::scratch_directory()
{
    static std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "bresk-test-%016llx",
                      static_cast<unsigned long long>(random()));
        const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}

scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_directory::list() const
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(path_))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
