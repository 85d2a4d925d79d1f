// main.cpp: the command line front end. The only code that reads the
// arguments, writes to standard error and chooses the exit status.
#include "bresk_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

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

// Says on standard error which entries were written from damaged streams.
class damage_reporter : public extract_observer {
public:
    void entry_written(const written_entry& entry) override
    {
        if (!entry.inflated || entry.inflation.status == inflate_status::ok)
            return;
        ++damaged_;
        char detail[160];
        if (entry.inflation.status == inflate_status::buffer_error)
            std::snprintf(detail, sizeof detail, ": the file holds its first %zu bytes",
                          entry.bytes_written);
        else
            std::snprintf(detail, sizeof detail,
                          ": %zu of %zu bytes recovered, the rest zero-filled",
                          entry.inflation.produced, entry.original_size);
        print_failure(entry.file_name, describe(entry.inflation.status) + std::string(detail));
    }

    unsigned long damaged() const { return damaged_; }

private:
    unsigned long damaged_ = 0;
};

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

    if (archive_path.empty()) {
        print_usage();
        return EXIT_OK;
    }

    // The report goes out in large pieces, never a line at a time, even to a
    // terminal; every path below flushes it before the run ends.
    static char report_buffer[1 << 16];
    std::setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);

    damage_reporter reporter;
    try {
        bresk_archive archive(archive_path, std::cout);
        archive.extract_all(output_name, reporter);
    } catch (const bresk_error& error) {
        finish_report();
        print_failure(error.path(), error.cause());
        return error.exit_status();
    } catch (const std::bad_alloc&) {
        finish_report();
        print_failure(archive_path, "out of memory");
        return EXIT_OUT_OF_MEMORY;
    }

    errno = 0;
    if (!finish_report()) {
        print_failure("standard output", std::string("cannot write the report: ") +
                                             (errno != 0 ? std::strerror(errno) : "write error"));
        return EXIT_WRITE_FAILED;
    }
    return reporter.damaged() != 0 ? EXIT_DAMAGED_ENTRIES : EXIT_OK;
}
