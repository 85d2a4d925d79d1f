// console.cpp: the process's set-up, standard error's lines and the command
// line, for both programs' front ends.
#include "console.h"

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#include "platform.h"
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

void set_up_process()
{
#ifdef __GLIBC__
    // glibc gives each thread that allocates an arena of its own, reserving
    // 64 MiB of address space apiece: under a limit such as `ulimit -v`, a
    // run on many threads failed where one thread fits. The workers allocate
    // little (their windows are had before they start), so one arena costs
    // nothing measurable.
    mallopt(M_ARENA_MAX, 1);
#endif
#ifdef _WIN32
    // The report, the usage text and the messages are the same bytes on every
    // platform: no line break becomes CR LF on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void print_line(const std::string& text)
{
#ifdef _WIN32
    const auto handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = widen(text + "\n");
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
#endif
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

std::vector<std::string> command_line(int argc, char** argv)
{
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i)
            arguments.push_back(narrow(wide[i]));
        LocalFree(wide);
    }
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}
