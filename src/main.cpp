// main.cpp: the command line front end. The only code that reads the
// arguments, writes to standard error, handles signals and chooses the exit
// status.
#include "bresk_archive.h"
#include "console.h"
#include "extraction.h"
#include "progress.h"
#include "signals.h"
#include "standard_output.h"
#include "worker_pool.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

void print_failure(const std::string& path, const std::string& cause)
{
    print_line("bresk: " + path + ": " + cause);
}

bool is_terminal(int descriptor)
{
#ifdef _WIN32
    return _isatty(descriptor) != 0;
#else
    return isatty(descriptor) != 0;
#endif
}

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Says on standard error which entries were written from damaged streams,
// and keeps the progress line, where there is one, up to date around them.
// Called in entry order, on this thread only.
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

    void bytes_written(std::uint64_t total) override
    {
        if (progress_ != nullptr)
            progress_->bytes_written(total);
    }

    unsigned long damaged() const { return damaged_; }

private:
    // A data error is the only other result an entry is written with: zlib
    // without its memory and a stop end the run instead.
    static constexpr const char* damaged_data = "damaged compressed data (zlib data error)";

    void report_damage(const written_entry& entry)
    {
        ++damaged_;
        const auto size = static_cast<unsigned long long>(entry.original_size);
        const auto produced = static_cast<unsigned long long>(entry.inflation.produced);
        char text[200];
        if (entry.inflation.status == inflate_status::buffer_error && entry.inflation.cut_short)
            std::snprintf(text, sizeof text,
                          "the stream is cut short (zlib buffer error): the file holds the %llu bytes it gave, "
                          "its end missing",
                          size);
        else if (entry.inflation.status == inflate_status::buffer_error)
            std::snprintf(text, sizeof text,
                          "the stream inflates to more than the entry's %llu bytes (zlib buffer error): "
                          "the file holds its first %llu",
                          size, size);
        else if (entry.inflation.check_failed)
            std::snprintf(text, sizeof text, "%s: all %llu bytes produced, checksum wrong", damaged_data, size);
        else if (size == 0)
            std::snprintf(text, sizeof text, "%s: the entry's original size is 0, so its file is empty", damaged_data);
        else if (produced == size)
            std::snprintf(text, sizeof text, "%s: all %llu bytes produced, then the data is damaged", damaged_data,
                          size);
        else
            std::snprintf(text, sizeof text, "%s: %llu of %llu bytes recovered, the rest zero-filled", damaged_data,
                          produced, size);
        if (progress_ != nullptr)
            progress_->clear();
        print_failure(entry.file_name, text);
    }

    progress_line* progress_ = nullptr;
    unsigned long damaged_ = 0;
};

int run(const std::vector<std::string>& arguments)
{
    std::string archive_path;
    std::string output_name = DEFAULT_OUTPUT_NAME;
    if (arguments.size() > 1)
        archive_path = arguments[1];
    if (arguments.size() > 2)
        output_name = arguments[2];

    standard_output_buffer out_buffer;
    std::ostream out(&out_buffer);

    if (archive_path.empty()) {
        out << "BRESK v0.2 (Tessarine *.bresk Fileunpacker)\n"
               "\n"
               "No file specified.\n"
               "usage:\n"
               "bresk.exe filename.bresk [outputname]\n";
        if (!out_buffer.flush()) {
            print_failure("standard output", "cannot write the usage text: " + out_buffer.cause());
            return EXIT_WRITE_FAILED;
        }
        return EXIT_OK;
    }

    install_signal_handlers();
    run_observer observer;
    std::unique_ptr<progress_line> progress;
    // The progress line goes before anything else is said on standard error.
    const auto clear_progress = [&progress] {
        if (progress)
            progress->clear();
    };
    int status = EXIT_OK;
    try {
        bresk_archive archive(archive_path, out);
        // The report is whole now: it goes out before the first file is
        // written, so that it survives whatever ends the run.
        out_buffer.flush();
        if (should_show_progress(is_terminal(2), is_terminal(1))) {
            progress = std::make_unique<progress_line>(stderr, archive.entry_count(), archive.output_bytes(),
                                                       steady_seconds, [] { return terminal_columns(2); });
            observer.show_progress(progress.get());
        }
        if (extract_all(archive, output_name, observer, run_stop_flag(), available_processors()) ==
            extraction_end::stopped) {
            clear_progress();
            out_buffer.flush();
            print_line("bresk: interrupted");
            end_by_stop_signal();
        }
        status = observer.damaged() != 0 ? EXIT_DAMAGED_ENTRIES : EXIT_OK;
    } catch (const bresk_error& error) {
        clear_progress();
        out_buffer.flush();
        print_failure(error.path(), error.cause());
        status = error.exit_status();
    } catch (const std::bad_alloc&) {
        clear_progress();
        out_buffer.flush();
        print_failure(archive_path, "out of memory");
        status = EXIT_OUT_OF_MEMORY;
    }
    clear_progress();

    // A report that could not be written did not stop the extraction; it
    // fails the run once the files are out, unless something worse did.
    if (!out_buffer.flush()) {
        print_failure("standard output", "cannot write the report: " + out_buffer.cause());
        if (status == EXIT_OK || status == EXIT_DAMAGED_ENTRIES)
            status = EXIT_WRITE_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    set_up_process();
    return run(command_line(argc, argv));
}
