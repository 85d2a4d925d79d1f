// Extraction on several threads gives what one thread gives: the same files
// with the same bytes, the same entries reported in the same order, and the
// same first failure, with nothing of later entries left behind.
#include "test_support.h"

#include "inflate/parallel_inflate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

struct recording_observer : extract_observer {
    void entry_written(const written_entry& entry) override
    {
        calls.push_back(entry.file_name + " " + std::to_string(entry.bytes_written) + " " +
                        std::to_string(entry.inflated) + " " + std::to_string(static_cast<int>(entry.inflation.status)) +
                        " " + std::to_string(entry.inflation.produced) + " " +
                        std::to_string(entry.inflation.check_failed));
    }
    std::vector<std::string> calls;
};

// Everything a run leaves: what the observer heard, the failure, and every
// file of the folder with its bytes.
struct run_record {
    std::vector<std::string> calls;
    std::string failure;
    std::vector<std::pair<std::string, byte_vector>> files;
};

using prepare_folder = void (*)(const scratch_directory&);

// `file_size_limit`, where given, holds while the entries are written.
run_record extract_with(const byte_vector& archive, unsigned threads, const std::string& base,
                        prepare_folder prepare, long long file_size_limit = -1)
{
    scratch_directory work;
    write_bytes(work.file("in.bresk"), archive);
    if (prepare != nullptr)
        prepare(work);
    std::ostringstream report;
    const bresk_archive opened(work.file("in.bresk"), report);
    recording_observer observer;
    run_record record;
#ifndef _WIN32
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    if (file_size_limit >= 0) {
        rlimit limit = old_limit;
        limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
#else
    (void)file_size_limit;
#endif
    try {
        const stop_flag never;
        EXPECT_EQ(extract_all(opened, work.file(base), observer, never, threads), extraction_end::complete);
    } catch (const bresk_error& error) {
        // The folder differs between runs; the rest of the message may not.
        std::string path = error.path();
        if (path.rfind(work.path(), 0) == 0)
            path = path.substr(work.path().size());
        record.failure = std::to_string(error.code()) + " " + path + ": " + error.cause();
    }
#ifndef _WIN32
    setrlimit(RLIMIT_FSIZE, &old_limit);
#endif
    record.calls = observer.calls;
    for (auto& call : record.calls)
        call = call.substr(work.path().size());
    for (const std::string& name : work.list()) {
        const std::string path = work.file(name);
        record.files.emplace_back(name, std::filesystem::is_regular_file(path) ? read_bytes(path) : byte_vector{});
    }
    return record;
}

// 230 entries over three blocks: stored and compressed, large and small,
// empty ones, and damaged streams of every kind.
std::vector<entry_plan> mixed_entries()
{
    std::vector<entry_plan> entries;
    for (std::uint32_t i = 0; i < 230; ++i) {
        const std::size_t size = i % 17 == 5 ? 0 : i % 41 == 7 ? 400000 + i : 100 + i * 31;
        const byte_vector content = asset_like_bytes(size, i, 0.1);
        if (i % 4 == 0) {
            entries.push_back(stored_entry(content));
        } else if (i % 23 == 11) {
            byte_vector stream = zlib_compress(content);
            stream.back() ^= 0x10;  // checksum wrong
            entries.push_back(raw_entry(stream, static_cast<std::int32_t>(stream.size()), static_cast<std::int32_t>(size)));
        } else if (i % 29 == 13) {
            const byte_vector stream = zlib_compress(content);
            const byte_vector half(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
            entries.push_back(raw_entry(half, static_cast<std::int32_t>(half.size()), static_cast<std::int32_t>(size)));
        } else if (i % 31 == 3) {
            const byte_vector stream = zlib_compress(content);
            entries.push_back(raw_entry(stream, static_cast<std::int32_t>(stream.size()), static_cast<std::int32_t>(size / 2)));
        } else {
            entries.push_back(zlib_entry(content, static_cast<int>(i % 10)));
        }
    }
    return entries;
}

byte_vector with_entry(std::size_t at, entry_plan entry)
{
    std::vector<entry_plan> entries = mixed_entries();
    entries[at] = std::move(entry);
    return build_archive(archive_of(std::move(entries))).data;
}

void directory_in_place_of_entry_150(const scratch_directory& work)
{
    std::filesystem::create_directory(work.file("out_b1_50.raw"));
}

}  // namespace

TEST(Threads, EveryThreadCountGivesTheOneThreadRun)
{
    struct row {
        const char* what;
        byte_vector archive;
        std::string base;
        prepare_folder prepare;
        bool fails;
    };
    const row rows[] = {
        {"sound and damaged entries", build_archive(archive_of(mixed_entries())).data, "out", nullptr, false},
        {"an invalid original size part-way", with_entry(150, raw_entry(text_bytes("xx"), 2, -7)), "out", nullptr, true},
        {"a file that cannot be created part-way", build_archive(archive_of(mixed_entries())).data, "out",
         directory_in_place_of_entry_150, true},
        {"a folder that is missing", build_archive(archive_of(mixed_entries())).data, "missing/out", nullptr, true},
    };
    const unsigned many = std::max(8u, std::thread::hardware_concurrency());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const run_record one = extract_with(r.archive, 1, r.base, r.prepare);
        for (const unsigned threads : {2u, 3u, many}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const run_record other = extract_with(r.archive, threads, r.base, r.prepare);
            EXPECT_EQ(other.failure, one.failure);
            EXPECT_EQ(other.calls, one.calls);
            ASSERT_EQ(other.files.size(), one.files.size());
            for (std::size_t i = 0; i < one.files.size(); ++i) {
                EXPECT_EQ(other.files[i].first, one.files[i].first);
                EXPECT_TRUE(other.files[i].second == one.files[i].second) << one.files[i].first;
            }
        }
        EXPECT_EQ(one.failure.empty(), !r.fails) << one.failure;
    }
}

// More entries than the threads may run ahead of the one being taken: the
// ring of their results wraps, and a failure past the wrap still leaves the
// one-thread run's files.
TEST(Threads, MoreEntriesThanTheWindowOfResults)
{
    std::vector<entry_plan> entries;
    for (std::uint32_t i = 0; i < 9000; ++i) {
        // Contents this short compress to more than themselves, so the
        // compressed ones are given as streams whatever their length.
        const byte_vector content = text_bytes(std::to_string(i));
        const byte_vector stream = zlib_compress(content);
        entries.push_back(i % 2 ? stored_entry(content)
                                : raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                            static_cast<std::int32_t>(content.size())));
    }
    std::vector<entry_plan> failing = entries;
    failing[8500] = raw_entry(text_bytes("xx"), 2, -1);
    for (const auto& archive : {build_archive(archive_of(std::move(entries))).data,
                                build_archive(archive_of(std::move(failing))).data}) {
        const run_record one = extract_with(archive, 1, "out", nullptr);
        const run_record other = extract_with(archive, 8, "out", nullptr);
        EXPECT_EQ(other.failure, one.failure);
        EXPECT_EQ(other.calls, one.calls);
        EXPECT_TRUE(other.files == one.files);
    }
}

#ifndef _WIN32
// A write that fails part-way (a file size limit, with its signal ignored as
// the program ignores it) is the first failure at every thread count too.
TEST(Threads, AWriteFailurePartWayIsTheOneThreadRunsToo)
{
    std::vector<entry_plan> entries = mixed_entries();
    entries[120] = stored_entry(asset_like_bytes(600000, 1));
    const byte_vector archive = build_archive(archive_of(std::move(entries))).data;
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<run_record> runs;
    for (const unsigned threads : {1u, 2u, 8u})
        runs.push_back(extract_with(archive, threads, "out", nullptr, 500000));
    EXPECT_NE(runs[0].failure.find("/out_b1_20.raw: cannot write the file: File too large"), std::string::npos)
        << runs[0].failure;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].failure, runs[0].failure);
        EXPECT_EQ(runs[i].calls, runs[0].calls);
        EXPECT_TRUE(runs[i].files == runs[0].files);
    }
    EXPECT_EQ(runs[0].calls.size(), 120u);
}

// The program itself, pinned to one core and let run on all it may use.
TEST(Threads, TheProgramPinnedToOneCoreWritesWhatItWritesOnAll)
{
    if (!std::filesystem::exists("/usr/bin/taskset"))
        GTEST_SKIP() << "no taskset";
    const byte_vector archive = build_archive(archive_of(mixed_entries())).data;
    std::vector<std::vector<std::pair<std::string, byte_vector>>> folders;
    std::vector<run_result> results;
    for (const bool pinned : {true, false}) {
        scratch_directory work;
        write_bytes(work.file("in.bresk"), archive);
        std::vector<std::string> command = built_program_command(BRESK_PROGRAM);
        command.insert(command.end(), {"in.bresk", "out"});
        if (pinned)
            command.insert(command.begin(), {"/usr/bin/taskset", "-c", "0"});
        results.push_back(run_program(command, {work.path()}));
        std::vector<std::pair<std::string, byte_vector>> files;
        for (const std::string& name : work.list())
            files.emplace_back(name, read_bytes(work.file(name)));
        folders.push_back(std::move(files));
    }
    EXPECT_EQ(results[0].exit_status, 1);
    EXPECT_EQ(results[1].exit_status, results[0].exit_status);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, results[0].err);
    EXPECT_TRUE(folders[1] == folders[0]);
}
#endif

// 3,000 small entries failing half-way, by an invalid original size or by a
// folder standing at an entry's name: run after run on 8 threads, every run
// ends, with the one-thread run's status and exactly the 1,500 files before
// the failure. (A pool that lost a claimed job once hung here.)
TEST(Threads, AFailureHalfWayNeverHangsAndKeepsExactlyTheFilesBeforeIt)
{
    std::vector<entry_plan> entries;
    for (std::uint32_t i = 0; i < 3000; ++i)
        entries.push_back(zlib_entry(asset_like_bytes(1000 + i % 200, i, 0.3)));
    std::vector<entry_plan> invalid = entries;
    invalid[1500] = raw_entry(invalid[1500].stored, invalid[1500].compressed_size, -5);
    struct row {
        const char* what;
        byte_vector archive;
        bool folder_in_the_way;
        int status;
    };
    const row rows[] = {
        {"an invalid original size", build_archive(archive_of(std::move(invalid))).data, false, 2},
        {"a folder at the name", build_archive(archive_of(std::move(entries))).data, true, 3},
    };
    for (const row& r : rows) {
#ifdef _WIN32
        const int repeats = 2;  // starting a program under wine takes seconds
#else
        const int repeats = 10;
#endif
        for (int repeat = 0; repeat < repeats; ++repeat) {
            SCOPED_TRACE(std::string(r.what) + ", run " + std::to_string(repeat));
            scratch_directory work;
            write_bytes(work.file("in.bresk"), r.archive);
            if (r.folder_in_the_way)
                std::filesystem::create_directory(work.file("x_b15_0.raw"));
            run_options options{work.path()};
            options.stdout_path = "/dev/null";
            options.processors = 8;
            options.timeout_seconds = 60;
            const run_result result = run_bresk({"in.bresk", "x"}, options);
            ASSERT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_status, r.status) << result.err;
            EXPECT_EQ(count_of(result.err, "\n"), 1u) << result.err;
            std::size_t files = 0;
            for (const std::string& name : work.list())
                files += std::filesystem::is_regular_file(work.file(name)) && name != "in.bresk";
            EXPECT_EQ(files, 1500u);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// A stream large enough for the helpers to inflate in chunks gives the
// one-thread run's files, each zlib's bytes and the zeros after them: sound,
// damaged in its middle, cut short, and longer than its room.
TEST(Threads, AStreamInflatedInChunksGivesTheOneThreadRun)
{
    const byte_vector content = asset_like_bytes(std::size_t{14} << 20, 41, 0.3);
    const byte_vector stream = zlib_compress(content, 1);
    ASSERT_GE(stream.size(), chunking{}.smallest_stream);
    byte_vector flipped = stream;
    flipped[stream.size() / 2] ^= 0x08;
    const byte_vector cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() * 3 / 4));
    const auto size_of = [](const byte_vector& bytes) { return static_cast<std::int32_t>(bytes.size()); };
    const std::int32_t original = size_of(content);
    const std::vector<std::pair<byte_vector, std::int32_t>> entries = {
        {stream, original}, {flipped, original}, {cut, original}, {stream, original / 3}};
    std::vector<entry_plan> plans;
    for (const auto& [bytes, room] : entries)
        plans.push_back(raw_entry(bytes, size_of(bytes), room));
    const byte_vector archive = build_archive(archive_of(std::move(plans))).data;

    const run_record one = extract_with(archive, 1, "out", nullptr);
    ASSERT_EQ(one.files.size(), entries.size() + 1);  // the archive itself among them
    const run_record all = extract_with(archive, std::max(8u, std::thread::hardware_concurrency()), "out", nullptr);
    EXPECT_EQ(all.failure, one.failure);
    EXPECT_EQ(all.calls, one.calls);
    ASSERT_EQ(all.files.size(), one.files.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const auto& [bytes, room] = entries[i];
        byte_vector expected(static_cast<std::size_t>(room), 0);
        const inflate_result zlib = inflate_with_zlib(bytes.data(), bytes.size(), expected.data(), expected.size());
        if (zlib.status == inflate_status::ok)
            expected.resize(zlib.produced);
        else
            std::fill(expected.begin() + static_cast<std::ptrdiff_t>(zlib.produced), expected.end(), 0);
        const std::string name = "out_b0_" + std::to_string(i) + ".raw";
        const auto file = std::find_if(all.files.begin(), all.files.end(),
                                       [&](const auto& named) { return named.first == name; });
        ASSERT_NE(file, all.files.end()) << name;
        EXPECT_TRUE(file->second == expected) << name << ": " << file->second.size() << " bytes";
        EXPECT_TRUE(one.files[static_cast<std::size_t>(file - all.files.begin())].second == expected) << name;
    }
}

#ifndef _WIN32
// The disk space had ahead of a large stream's chunks is given back where
// the stream ends before its claimed size: the file takes what it holds.
TEST(Threads, AStreamShorterThanItsClaimKeepsNoSpaceItDoesNotUse)
{
    const byte_vector content = asset_like_bytes(std::size_t{14} << 20, 43, 0.3);
    const byte_vector stream = zlib_compress(content, 1);
    ASSERT_GE(stream.size(), chunking{}.smallest_stream);
    const auto claim = static_cast<std::int32_t>(content.size() * 8);
    scratch_directory work;
    write_bytes(work.file("in.bresk"),
                build_archive(archive_of({raw_entry(stream, static_cast<std::int32_t>(stream.size()), claim)})).data);
    std::ostringstream report;
    const bresk_archive opened(work.file("in.bresk"), report);
    recording_observer observer;
    const stop_flag never;
    ASSERT_EQ(extract_all(opened, work.file("out"), observer, never, std::max(8u, std::thread::hardware_concurrency())),
              extraction_end::complete);
    EXPECT_TRUE(read_bytes(work.file("out_b0_0.raw")) == content);
    struct stat status {};
    ASSERT_EQ(stat(work.file("out_b0_0.raw").c_str(), &status), 0);
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, content.size() + (std::uint64_t{1} << 20));
}
#endif
