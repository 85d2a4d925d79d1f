// What the program does to the files around it and how its run ends: the
// archive is never overwritten, the report survives, limits and signals end
// the run cleanly, names in any language, and the words of the messages.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const char not_overwritten[] = ": is the archive being unpacked; not overwritten\n";

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32

void make_fifo(const std::string& path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// Polls `done` every few milliseconds for up to `seconds`; returns its last answer.
bool wait_until(const std::function<bool()>& done, int seconds = 30)
{
    for (int tries = seconds * 200; tries > 0; --tries) {
        if (done())
            return true;
        usleep(5000);
    }
    return done();
}

// Reads a FIFO: opens it without waiting for a writer, then takes up to
// `size` bytes, or everything until the writer closes it (size < 0). Gives
// up after `seconds` without data.
class fifo_reader {
public:
    explicit fifo_reader(const std::string& path) : descriptor_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~fifo_reader()
    {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;

    bool is_open() const { return descriptor_ >= 0; }

    byte_vector read_up_to(long long size, int seconds = 30)
    {
        byte_vector bytes;
        while (size < 0 || static_cast<long long>(bytes.size()) < size) {
            pollfd ready{descriptor_, POLLIN, 0};
            if (poll(&ready, 1, seconds * 1000) <= 0)
                break;
            unsigned char chunk[4096];
            const std::size_t wanted =
                size < 0 ? sizeof chunk
                         : static_cast<std::size_t>(std::min<long long>(size - static_cast<long long>(bytes.size()), sizeof chunk));
            const ssize_t got = read(descriptor_, chunk, wanted);
            if (got == 0 && seen_writer_)
                break;  // the writer closed it
            if (got < 0 && errno != EAGAIN)
                break;
            if (got > 0) {
                seen_writer_ = true;
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
            if (got <= 0)
                usleep(1000);
        }
        return bytes;
    }

private:
    int descriptor_;
    bool seen_writer_ = false;
};

#endif

}  // namespace

// An output name that reaches the archive, by its own name or through a link,
// ends the run before that file is touched: status 3, one line, the archive
// as it was, the files before it kept and none after it.
TEST(Safety, TheArchiveIsNeverOverwritten)
{
    const byte_vector big = asset_like_bytes(300000, 3, 0.2);
    const byte_vector archive = build_archive(archive_of(
        {stored_entry(text_bytes("first")), stored_entry(big), zlib_entry(big), stored_entry(text_bytes("last"))}))
                                    .data;
    struct row {
        const char* what;
        std::string archive_name;                                    // written with the archive's bytes
        std::function<void(const scratch_directory&)> arrange;       // links made before the run
        std::string archive_argument;
        std::string refused;                                         // the output name refused
        std::vector<std::string> files;                              // what the folder holds after
    };
#ifndef _WIN32
    const auto link = [](const std::string& name, const std::string& target, bool symbolic) {
        return [=](const scratch_directory& work) {
            if (symbolic)
                fs::create_symlink(target, work.file(name));
            else
                fs::create_hard_link(work.file(target), work.file(name));
        };
    };
#endif
    const auto nothing = [](const scratch_directory&) {};
    const std::vector<row> rows = {
        {"the archive under the first output's name", "out_b0_0.raw", nothing, "out_b0_0.raw", "out_b0_0.raw",
         {"out_b0_0.raw"}},
#ifdef _WIN32
        {"a name that differs from the archive's in case only", "OUT_B0_1.RAW", nothing, "OUT_B0_1.RAW", "out_b0_1.raw",
         {"OUT_B0_1.RAW", "out_b0_0.raw"}},
#else
        {"a hard link to the archive in the second output's place", "in.bresk", link("out_b0_1.raw", "in.bresk", false),
         "in.bresk", "out_b0_1.raw", {"in.bresk", "out_b0_0.raw", "out_b0_1.raw"}},
        {"a symbolic link to the archive in the second output's place", "in.bresk",
         link("out_b0_1.raw", "in.bresk", true), "in.bresk", "out_b0_1.raw", {"in.bresk", "out_b0_0.raw", "out_b0_1.raw"}},
        {"the archive named through a symbolic link, its file in the last output's place", "out_b0_3.raw",
         link("in.bresk", "out_b0_3.raw", true), "in.bresk", "out_b0_3.raw",
         {"in.bresk", "out_b0_0.raw", "out_b0_1.raw", "out_b0_2.raw", "out_b0_3.raw"}},
#endif
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file(r.archive_name), archive);
        r.arrange(work);
        const run_result result = run_bresk({r.archive_argument, "out"}, {work.path()});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.err, "bresk: " + r.refused + not_overwritten);
        EXPECT_EQ(result.out, walk(archive).report);
        EXPECT_EQ(read_bytes(work.file(r.archive_name)), archive);
        EXPECT_EQ(work.list(), sorted(r.files));
        if (r.refused != "out_b0_0.raw") {
            EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
        }
        if (r.refused == "out_b0_3.raw") {
            EXPECT_EQ(read_bytes(work.file("out_b0_1.raw")), big);
            EXPECT_EQ(read_bytes(work.file("out_b0_2.raw")), big);
        }
    }
}

#ifndef _WIN32

// A symbolic link in an output's place to any other file is followed: that
// file gets the entry, cut to its size, and the link stays a link.
TEST(Safety, ASymbolicLinkInAnOutputsPlaceIsFollowed)
{
    scratch_directory work;
    write_bytes(work.file("in.bresk"), build_archive(archive_of({zlib_entry(text_bytes("new content"))})).data);
    fs::create_directory(work.file("elsewhere"));
    write_bytes(work.file("elsewhere/target.bin"), text_bytes("an older and much longer content"));
    fs::create_symlink("elsewhere/target.bin", work.file("out_b0_0.raw"));
    const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_symlink(work.file("out_b0_0.raw")));
    EXPECT_EQ(read_bytes(work.file("elsewhere/target.bin")), text_bytes("new content"));
}

// The report is written out when the walk ends: a run killed while it
// extracts (here blocked opening a FIFO in the second output's place)
// leaves the whole report behind.
TEST(Safety, TheReportSurvivesARunKilledDuringExtraction)
{
    const byte_vector archive = build_archive(archive_of(
        {stored_entry(text_bytes("first")), stored_entry(text_bytes("second")), stored_entry(text_bytes("third"))}))
                                    .data;
    const std::string report = walk(archive).report;
    scratch_directory work;
    scratch_directory capture;
    write_bytes(work.file("in.bresk"), archive);
    make_fifo(work.file("out_b0_1.raw"));
    run_options options{work.path()};
    options.stdout_path = capture.file("report.txt");
    bool report_seen = false;
    options.while_running = [&](int child) {
        report_seen = wait_until([&] { return fs::exists(options.stdout_path) && read_bytes(options.stdout_path).size() >= report.size(); }, 10);
        kill(child, SIGKILL);
    };
    const run_result result = run_bresk({"in.bresk", "out"}, options);
    EXPECT_TRUE(report_seen);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 128 + SIGKILL);
    EXPECT_EQ(read_bytes(options.stdout_path), text_bytes(report));
}

// `bresk big.bresk out | head -c 10`: the report nobody reads any more does
// not stop the extraction; the run ends with status 5 and the write's cause.
TEST(Safety, AReportNobodyReadsDoesNotStopExtraction)
{
    // A report several times larger than a pipe holds.
    std::vector<entry_plan> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back(stored_entry(text_bytes("entry " + std::to_string(i))));
    const archive_plan plan = archive_of(entries);
    const byte_vector archive = build_archive(plan).data;
    const std::string report = walk(archive).report;
    ASSERT_GT(report.size(), std::size_t{2} << 16);

    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    run_options options{work.path()};
    options.stdout_pipe_bytes = 10;
    const run_result result = run_bresk({"in.bresk", "out"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 5);
    EXPECT_EQ(result.err, "bresk: standard output: cannot write the report: Broken pipe\n");
    EXPECT_EQ(result.out, report.substr(0, 10));
    EXPECT_EQ(work.list().size(), 2001u);
    for (int i = 0; i < 2000; i += 1)
        ASSERT_EQ(read_bytes(work.file("out_b" + std::to_string(i / 100) + "_" + std::to_string(i % 100) + ".raw")),
                  text_bytes("entry " + std::to_string(i)))
            << i;
}

TEST(Safety, AUsageTextThatCannotBeWrittenFailsTheRun)
{
    struct row {
        const char* what;
        std::string stdout_path;
        bool stdout_closed;
        const char* cause;
    };
    const row rows[] = {
        {"a full device", "/dev/full", false, "No space left on device"},
        {"standard output closed", "", true, "Bad file descriptor"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        run_options options{work.path()};
        options.stdout_path = r.stdout_path;
        options.stdout_closed = r.stdout_closed;
        const run_result result = run_bresk({}, options);
        EXPECT_EQ(result.exit_status, 5);
        EXPECT_EQ(result.err, std::string("bresk: standard output: cannot write the usage text: ") + r.cause + "\n");
    }
}

// A file size limit (`ulimit -f`), with SIGXFSZ at its default action as a
// shell leaves it, fails the write like a full disk: status 5, one line, and
// the entry that failed leaves no file; the files before it stay.
TEST(Safety, AFileSizeLimitFailsTheEntryAndLeavesNoPartOfIt)
{
    constexpr long long limit = 100000;
    const byte_vector big = asset_like_bytes(200000, 5, 0.3);
    const byte_vector cut_stream = prefix(zlib_compress(asset_like_bytes(5000, 6)), 1000);
    struct row {
        const char* what;
        entry_plan entry;
    };
    const row rows[] = {
        {"a stored entry copied past the limit", stored_entry(big)},
        {"an inflated entry written past the limit", zlib_entry(big)},
        {"a damaged entry zero-filled past the limit",
         raw_entry(cut_stream, static_cast<std::int32_t>(cut_stream.size()), 200000)},
    };
    for (const row& r : rows) {
        for (const int processors : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (processors == 1 ? ", one processor" : ""));
            scratch_directory work;
            write_bytes(work.file("in.bresk"), build_archive(archive_of(
                                                   {stored_entry(text_bytes("small")), r.entry, stored_entry(text_bytes("after"))}))
                                                   .data);
            run_options options{work.path()};
            options.file_size_limit = limit;
            options.processors = processors;
            const run_result result = run_bresk({"in.bresk", "out"}, options);
            EXPECT_EQ(result.exit_status, 5);
            EXPECT_EQ(result.err, "bresk: out_b0_1.raw: cannot write the file: File too large\n");
            EXPECT_EQ(work.list(), (std::vector<std::string>{"in.bresk", "out_b0_0.raw"}));
            EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("small"));
        }
    }
}

// Ctrl-C, `timeout` and a closed terminal: the run stops taking entries,
// removes what is not complete, says so and ends by the same signal. The
// child is caught writing its second entry into a FIFO; the signal comes
// while the test reads it, then the test drains it so the write can end.
TEST(Safety, AStopSignalEndsTheRunByThatSignalAndLeavesOnlyCompleteFiles)
{
    const byte_vector big = asset_like_bytes(1 << 20, 8, 0.5);
    const byte_vector archive = build_archive(archive_of({stored_entry(text_bytes("first")), stored_entry(big),
                                                          stored_entry(text_bytes("third")),
                                                          zlib_entry(text_bytes("fourth"))}))
                                    .data;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const int processors : {0, 1}) {
            SCOPED_TRACE("signal " + std::to_string(signal_number) + (processors == 1 ? ", one processor" : ""));
            scratch_directory work;
            write_bytes(work.file("in.bresk"), archive);
            make_fifo(work.file("out_b0_1.raw"));
            run_options options{work.path()};
            options.processors = processors;
            options.timeout_seconds = 60;
            byte_vector through_fifo;
            options.while_running = [&](int child) {
                fifo_reader fifo(work.file("out_b0_1.raw"));
                if (!fifo.is_open()) {
                    kill(child, SIGKILL);
                    return;
                }
                through_fifo = fifo.read_up_to(4096);
                kill(child, signal_number);
                const byte_vector rest = fifo.read_up_to(-1);
                through_fifo.insert(through_fifo.end(), rest.begin(), rest.end());
            };
            const run_result result = run_bresk({"in.bresk", "out"}, options);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_status, 128 + signal_number);
            EXPECT_EQ(result.err, "bresk: interrupted\n");
            EXPECT_EQ(result.out, walk(archive).report);
            // The entry being written when the signal came went through whole.
            EXPECT_EQ(through_fifo, big);
            // It is removed with every file after it; the file before it
            // stays. On several threads the first entry is written beside
            // the second, and may itself finish after the signal; then it
            // goes too. Whatever stays is whole.
            std::vector<std::string> expected{"in.bresk", "out_b0_0.raw"};
            if (processors != 1 && work.list().size() == 1)
                expected.pop_back();
            EXPECT_EQ(work.list(), expected);
            if (expected.size() == 2) {
                EXPECT_EQ(read_bytes(work.file("out_b0_0.raw")), text_bytes("first"));
            }
        }
    }
}

#endif

// Names in any language for the archive, its folder and the output name.
// On Windows these reach the program only as UTF-16.
TEST(Safety, NamesInAnyLanguage)
{
    const byte_vector archive =
        build_archive(archive_of({stored_entry(text_bytes("eins")), zlib_entry(text_bytes("zwei"))})).data;
    struct row {
        std::string folder;
        std::string archive_name;
        std::string output_folder;
        std::string output_name;
    };
    const row rows[] = {
        {"Spielstände/Юрий", "Спасённое.bresk", "数据", "Юрий"},
        {"", "データ.bresk", "", "Юрий"},
        {"文件夹", "in.bresk", "Ausgabe Ä", "数据"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.archive_name);
        scratch_directory work;
        const std::string archive_path = r.folder.empty() ? r.archive_name : r.folder + "/" + r.archive_name;
        const std::string base = r.output_folder.empty() ? r.output_name : r.output_folder + "/" + r.output_name;
        if (!r.folder.empty())
            fs::create_directories(fs::u8path(work.file(r.folder)));
        if (!r.output_folder.empty())
            fs::create_directories(fs::u8path(work.file(r.output_folder)));
        write_bytes(work.file(archive_path), archive);
        const run_result result = run_bresk({archive_path, base}, {work.path()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, walk(archive).report);
        EXPECT_EQ(read_bytes(work.file(base + "_b0_0.raw")), text_bytes("eins"));
        EXPECT_EQ(read_bytes(work.file(base + "_b0_1.raw")), text_bytes("zwei"));

        // Messages name such files as they were given.
        const std::string missing = archive_path + ".fehlt";
        const run_result failed = run_bresk({missing}, {work.path()});
        EXPECT_EQ(failed.exit_status, 3);
        EXPECT_EQ(failed.err, "bresk: " + missing + ": cannot open the archive: No such file or directory\n");
    }
}

// What the lines on standard error say about damage.
TEST(Safety, MessagesSayWhatHappened)
{
    const byte_vector content = asset_like_bytes(600, 4);
    byte_vector bad_checksum = zlib_compress(content);
    bad_checksum.back() ^= 0x01;  // the Adler-32 trailer

    // The second block header one byte into the first.
    archive_plan overlapping_header;
    overlapping_header.blocks.resize(1);
    overlapping_header.blocks[0].next_block = 0x29;
    byte_vector overlapping_header_bytes = build_archive(overlapping_header).data;
    overlapping_header_bytes.resize(overlapping_header_bytes.size() + 16);

    // An entry whose data region starts inside its own block header, its
    // stored bytes running to the end of the file.
    archive_plan overlapping_data = archive_of({raw_entry(filled(40, 'x'), 90, 90)});
    overlapping_data.blocks[0].data_block = 0x30;
    const byte_vector overlapping_data_bytes = build_archive(overlapping_data).data;

    archive_plan data_past_end = archive_of({stored_entry(filled(3000, 'd'))});
    data_past_end.blocks[0].data_block = 0x2020202020202020;
    byte_vector data_past_end_bytes = build_archive(data_past_end).data;
    data_past_end_bytes.resize(512);

    archive_plan header_past_end = archive_of({stored_entry(text_bytes("x"))});
    header_past_end.blocks[0].next_block = 0x4000;
    const byte_vector header_past_end_bytes = build_archive(header_past_end).data;

    struct row {
        const char* what;
        byte_vector archive;
        int status;
        std::string err;
    };
    const row rows[] = {
        {"a stream whole but for its checksum",
         build_archive(archive_of({raw_entry(bad_checksum, static_cast<std::int32_t>(bad_checksum.size()), 600)})).data, 1,
         "bresk: out_b0_0.raw: damaged compressed data (zlib data error): all 600 bytes produced, checksum wrong\n"},
        {"a block header overlapping the one before", overlapping_header_bytes, 2,
         "bresk: in.bresk: header of block 1 at 0x29 overlaps parts of the archive already read\n"},
        {"entry data overlapping its block header", overlapping_data_bytes, 2,
         "bresk: in.bresk: data of entry 0 of block 0 at 0x3c overlaps parts of the archive already read\n"},
        {"entry data wholly past the end", data_past_end_bytes, 2,
         "bresk: in.bresk: data of entry 0 of block 0 lies past the end of the file: needs 12 bytes at "
         "0x2020202020202020, the file has 512 bytes\n"},
        {"a block header wholly past the end", header_past_end_bytes, 2,
         "bresk: in.bresk: header of block 1 lies past the end of the file: needs 24 bytes at 0x4000, the file has " +
             std::to_string(header_past_end_bytes.size()) + " bytes\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_directory work;
        write_bytes(work.file("in.bresk"), r.archive);
        const run_result result = run_bresk({"in.bresk", "out"}, {work.path()});
        EXPECT_EQ(result.exit_status, r.status);
        EXPECT_EQ(result.err, r.err);
    }
}
