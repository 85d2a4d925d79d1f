// pack_main.cpp: the front end of bresk-pack. The only code of it that reads
// the arguments, writes to standard error, handles signals and chooses the
// exit status.
#include "bresk_error.h"
#include "bresk_format.h"
#include "console.h"
#include "repack.h"
#include "signals.h"
#include "standard_output.h"
#include "worker_pool.h"

#include <cstdio>
#include <new>
#include <ostream>
#include <string>
#include <vector>


namespace {

// Turns the arguments into one repack() call, and the way it ends into messages and an exit
// status. The report is buffered for standard output, with report_lines adding to it while
// repack() runs; messages go through print_line(). The buffer is flushed before a message about
// the run, so that the report lines come out ahead of it.
void print_failure(const std::string& path, const std::string& cause)
{
    print_line("bresk-pack: " + path + ": " + cause);
}

// One line a replaced entry, in entry order.
class report_lines : public repack_observer {
public:
    explicit report_lines(std::ostream& out) : out_(out) {}

    // Called as each replaced entry is written, before the archive is whole: if the run then stops
    // or fails, these lines describe an archive that never took its name.
    void entry_replaced(const replaced_entry& entry) override
    {
        out_ << "replaced " << entry.file_name << ": " << entry.old_original_size << " -> "
             << entry.new_original_size << " bytes (stored " << entry.old_stored_size << " -> "
             << entry.new_stored_size << ")\n";
    }

private:
    std::ostream& out_;
};

constexpr const char* usage_text =
    "usage:\n"
    "bresk-pack ORIGINAL NEW [OUTPUT_NAME]\n"
    "  writes NEW from the archive ORIGINAL and the files OUTPUT_NAME_bI_K.raw\n"
    "  that bresk unpacked from it (OUTPUT_NAME: unpacked)\n";

int run(const std::vector<std::string>& arguments)
{
    std::string original_path;
    std::string new_path;
    std::string output_name = DEFAULT_OUTPUT_NAME;
    if (arguments.size() > 1)
        original_path = arguments[1];
    if (arguments.size() > 2)
        new_path = arguments[2];
    if (arguments.size() > 3)
        output_name = arguments[3];

    standard_output_buffer out_buffer;
    std::ostream out(&out_buffer);

    if (original_path.empty() || new_path.empty()) {
        out << usage_text;
        // The result decides the status only when no original is named; without a new path the
        // status is EXIT_OPEN_FAILED either way.
        const bool flushed = out_buffer.flush();
        if (!flushed)
            print_failure("standard output", "cannot write the usage text: " + out_buffer.cause());
        // Nothing named is a question; an original without a new archive
        // is a run that cannot write anything.
        if (original_path.empty())
            return flushed ? EXIT_OK : EXIT_WRITE_FAILED;
        print_line("bresk-pack: no new archive named");
        return EXIT_OPEN_FAILED;
    }

    install_signal_handlers();
    report_lines report(out);
    int status = EXIT_OK;
    try {
        repack_summary summary;
        if (repack(original_path, new_path, output_name, report, run_stop_flag(), available_processors(),
                   summary) == repack_end::stopped) {
            out_buffer.flush();
            print_line("bresk-pack: interrupted");
            // This call must not return, or the summary line below would follow the interruption.
            end_by_stop_signal();
        }
        // Kept entries count as well: 10 entries of which 2 changed give "repacked 10 entries, 2
        // replaced".
        out << "repacked " << summary.entries << " entries, " << summary.replaced << " replaced, into "
            << new_path << "\n";
    } catch (const bresk_error& error) {
        out_buffer.flush();
        print_failure(error.path(), error.cause());
        status = error.exit_status();
    } catch (const std::bad_alloc&) {
        // repack() reports some failed allocations itself as bresk_error; others, such as its copy
        // window, arrive here and are reported under the original's path.
        out_buffer.flush();
        print_failure(original_path, "out of memory");
        status = EXIT_OUT_OF_MEMORY;
    }
    // The archive is already in place if the run succeeded, and it stays there even when the
    // report cannot be written. An earlier failure keeps its own status.
    if (!out_buffer.flush()) {
        print_failure("standard output", "cannot write the report: " + out_buffer.cause());
        if (status == EXIT_OK)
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
