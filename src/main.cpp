// main.cpp: the command line front end. The only code that reads the
// arguments, writes to standard error and chooses the exit status.
#include "bresk_archive.h"
#include "progress.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

void print_usage()
{
    std::puts("BRESK v0.2 (Tessarine *.bresk Fileunpacker)");
    std::puts("");
    std::puts("No file specified.");
    std::puts("usage:");
    std::puts("bresk.exe filename.bresk [outputname]");
}

void print_failure(const std::string& path, const std::string& cause)
{
    std::fprintf(stderr, "bresk: %s: %s\n", path.c_str(), cause.c_str());
}

bool is_terminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Says on standard error which entries were written from damaged streams,
// and keeps the progress line, where there is one, up to date around them.
class run_observer : public extract_observer {
public:
    void show_progress(progress_line* progress) { progress_ = progress; }

    void entry_written(const written_entry& entry) override
    {
        if (entry.inflated && entry.inflation.status != inflate_status::ok)
            report_damage(entry);
        if (progress_ != nullptr)
            progress_->entry_written(entry.bytes_written);
    }

    unsigned long damaged() const { return damaged_; }

private:
    void report_damage(const written_entry& entry)
    {
        ++damaged_;
        char detail[160];
        if (entry.inflation.status == inflate_status::buffer_error)
            std::snprintf(detail, sizeof detail, ": the file holds its first %zu bytes",
                          entry.bytes_written);
        else
            std::snprintf(detail, sizeof detail,
                          ": %zu of %zu bytes recovered, the rest zero-filled",
                          entry.inflation.produced, entry.original_size);
        if (progress_ != nullptr)
            progress_->clear();
        print_failure(entry.file_name, describe(entry.inflation.status) + std::string(detail));
    }

    progress_line* progress_ = nullptr;
    unsigned long damaged_ = 0;
};

std::uint64_t entry_count(const bresk_archive& archive)
{
    std::uint64_t entries = 0;
    for (const auto& block : archive.blocks())
        entries += static_cast<std::uint64_t>(block->count());
    return entries;
}

// Flushes the report; false when any part of it could not be written.
bool finish_report()
{
    std::cout.flush();
    return std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string archive_path;
    std::string output_name = DEFAULT_OUTPUT_NAME;
    if (argc > 1)
        archive_path = argv[1];
    if (argc > 2)
        output_name = argv[2];

#ifdef _WIN32
    // The report, the usage text and the messages are the same bytes on every
    // platform: no line break becomes CR LF on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif

    if (archive_path.empty()) {
        print_usage();
        return EXIT_OK;
    }

    // The report goes out in large pieces, never a line at a time, even to a
    // terminal; every path below flushes it before the run ends.
    static char report_buffer[1 << 16];
    std::setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);

    run_observer observer;
    std::unique_ptr<progress_line> progress;
    // The progress line goes before anything else is said on standard error.
    const auto clear_progress = [&progress] {
        if (progress)
            progress->clear();
    };
    try {
        bresk_archive archive(archive_path, std::cout);
        if (should_show_progress(is_terminal(stderr), is_terminal(stdout))) {
            progress = std::make_unique<progress_line>(stderr, entry_count(archive), steady_seconds);
            observer.show_progress(progress.get());
        }
        archive.extract_all(output_name, observer);
    } catch (const bresk_error& error) {
        clear_progress();
        finish_report();
        print_failure(error.path(), error.cause());
        return error.exit_status();
    } catch (const std::bad_alloc&) {
        clear_progress();
        finish_report();
        print_failure(archive_path, "out of memory");
        return EXIT_OUT_OF_MEMORY;
    }
    clear_progress();

    errno = 0;
    if (!finish_report()) {
        print_failure("standard output", std::string("cannot write the report: ") +
                                             (errno != 0 ? std::strerror(errno) : "write error"));
        return EXIT_WRITE_FAILED;
    }
    return observer.damaged() != 0 ? EXIT_DAMAGED_ENTRIES : EXIT_OK;
}
