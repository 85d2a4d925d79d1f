// test_support.h: reading an archive built in memory through the real reader,
// and the FIFOs and waits that the end-to-end tests use to catch the program
// in the middle of a run.
#pragma once

#include "archive_writer.h"
#include "archive_file.h"
#include "bresk_archive.h"
#include "entry_workspace.h"
#include "extraction.h"
#include "run_program.h"
#include "inflate/deflate_inflater.h"
#include "inflate/bit_reader.h"
#include "inflate/processor_paths.h"
#include "zlib_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

struct walk_result {
    std::string report;
    std::unique_ptr<bresk_archive> archive;  // null when the walk failed
    std::optional<bresk_error> error;
};

// Writes `archive` to a scratch file and reads it as the program would.
inline walk_result walk(const byte_vector& archive)
{
    scratch_directory directory;
    const std::string path = directory.file("test.bresk");
    write_bytes(path, archive);
    walk_result result;
    std::ostringstream report;
    try {
        result.archive = std::make_unique<bresk_archive>(path, report);
    } catch (const bresk_error& error) {
        result.error = error;
    }
    result.report = report.str();
    return result;
}

// The stored bytes that the walk located at `extent` of `archive`.
inline byte_vector stored_bytes_of(const byte_vector& archive, const entry_extent& extent)
{
    const auto start = archive.begin() + static_cast<std::ptrdiff_t>(extent.position);
    return byte_vector(start, start + static_cast<std::ptrdiff_t>(extent.size));
}

inline std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The first `size` bytes of `content`: a cut stream or archive.
inline byte_vector prefix(const byte_vector& content, std::size_t size)
{
    return byte_vector(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
}

inline byte_vector filled(std::size_t size, unsigned char value)
{
    return byte_vector(size, value);
}

// Terminal output with its carriage returns and line breaks spelled out.
inline std::string visible(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

// The file that entry `entry` of archive_of() becomes under the base name
// "out": archive_of() lays out 100 entries a block.
inline std::string output_name(int entry)
{
    return "out_b" + std::to_string(entry / 100) + "_" + std::to_string(entry % 100) + ".raw";
}

// Removes everything in `work` but the file `kept` (the archive), between
// runs into the same folder.
inline void remove_all_but(const scratch_directory& work, const std::string& kept)
{
    for (const std::string& name : work.list())
        if (name != kept)
            std::filesystem::remove(work.file(name));
}

// Compares large contents without printing them: on a difference it says
// the sizes and where the first differing byte is.
inline ::testing::AssertionResult same_bytes(const byte_vector& got, const byte_vector& expected)
{
    if (got == expected)
        return ::testing::AssertionSuccess();
    const auto differ = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                                      expected.begin());
    if (got.size() == expected.size() && differ.first == got.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.size() << " bytes against " << expected.size()
                                         << " expected, first difference at " << (differ.first - got.begin());
}

#ifndef _WIN32

inline void make_fifo(const std::string& path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// Polls `done` every few milliseconds for up to `seconds`; returns its last answer.
inline bool wait_until(const std::function<bool()>& done, int seconds = 30)
{
    for (int tries = seconds * 200; tries > 0; --tries) {
        if (done())
            return true;
        usleep(5000);
    }
    return done();
}

// True once the process has ended (it may wait to be reaped).
inline bool has_ended(int process)
{
    // /proc/PID/stat: "pid (name) state ...", the name in parentheses.
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return true;
    const char state = line[name_end + 2];
    return state == 'Z' || state == 'X';
}

// True while `signal` is pending for the process, sent and not yet taken by
// any of its threads (/proc/PID/status: SigPnd for one thread, ShdPnd for
// the process, hexadecimal masks with bit N-1 for signal N).
inline bool signal_pending(int process, int signal)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0)
            continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask >> (signal - 1)) & 1)
            return true;
    }
    return false;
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
        take(size, seconds, [&](const unsigned char* chunk, std::size_t got) { bytes.insert(bytes.end(), chunk, chunk + got); });
        return bytes;
    }

    // As read_up_to, but only counts the bytes: for entries too large to keep.
    long long skip_up_to(long long size, int seconds = 30)
    {
        return take(size, seconds, [](const unsigned char*, std::size_t) {});
    }

private:
    long long take(long long size, int seconds, const std::function<void(const unsigned char*, std::size_t)>& keep)
    {
        long long taken = 0;
        // A FIFO with no writer yet polls ready at once (and reads nothing):
        // the wait is bounded by `seconds` without a byte, so that a run
        // that never opens it fails the test instead of hanging it.
        const auto idle_for = std::chrono::seconds(seconds);
        auto idle_until = std::chrono::steady_clock::now() + idle_for;
        while ((size < 0 || taken < size) && std::chrono::steady_clock::now() < idle_until) {
            pollfd ready{descriptor_, POLLIN, 0};
            if (poll(&ready, 1, seconds * 1000) <= 0)
                break;
            unsigned char chunk[65536];
            const std::size_t wanted =
                size < 0 ? sizeof chunk : static_cast<std::size_t>(std::min<long long>(size - taken, sizeof chunk));
            const ssize_t got = read(descriptor_, chunk, wanted);
            if (got == 0 && seen_writer_)
                break;  // the writer closed it
            if (got < 0 && errno != EAGAIN)
                break;
            if (got > 0) {
                idle_until = std::chrono::steady_clock::now() + idle_for;
                seen_writer_ = true;
                keep(chunk, static_cast<std::size_t>(got));
                taken += got;
            }
            if (got <= 0)
                usleep(1000);
        }
        return taken;
    }

    int descriptor_;
    bool seen_writer_ = false;
};

#endif
// A stream held in memory, fed to the inflater a window at a time.
class vector_source : public byte_source {
public:
    explicit vector_source(const byte_vector& bytes) : bytes_(bytes) {}
    void read(unsigned char* into, std::size_t size) override
    {
        if (at_ + size > bytes_.size())
            throw std::logic_error("read past the end of the stream");
        std::memcpy(into, bytes_.data() + at_, size);
        at_ += size;
    }

private:
    const byte_vector& bytes_;
    std::size_t at_ = 0;
};

class vector_sink : public byte_sink {
public:
    void write(const unsigned char* bytes, std::size_t size) override { out.insert(out.end(), bytes, bytes + size); }
    byte_vector out;
};

// Which inflater a test inflates with: the program's own or zlib's, and the
// one this build's program uses.
enum class inflater_kind { own, zlib };
#ifdef BRESK_INFLATE_WITH_ZLIB
constexpr inflater_kind BUILT_IN_INFLATER = inflater_kind::zlib;
#else
constexpr inflater_kind BUILT_IN_INFLATER = inflater_kind::own;
#endif

// While one lives, the own inflater takes the paths asked for; the
// inflater's tests run each, so that the paths other processors take are
// held to zlib here too.
class processor_paths_taken {
public:
    explicit processor_paths_taken(processor_paths paths) : before_(forced_paths()) { force_paths(paths); }
    ~processor_paths_taken() { force_paths(before_); }
    processor_paths_taken(const processor_paths_taken&) = delete;
    processor_paths_taken& operator=(const processor_paths_taken&) = delete;

private:
    processor_paths before_;
};

// The paths that take different code on this build and processor, each
// once: the best differs from the baseline only where a run-time choice
// (BMI2, AVX2) is built and the processor has it, the baseline from the
// portable ones only where SSE2 or the one-load read is built in.
inline std::vector<processor_paths> paths_to_test()
{
    std::vector<processor_paths> paths{processor_paths::best};
#ifdef BRESK_TSAN_TESTS
    // ThreadSanitizer looks at threads, and the inflater's tables run on one:
    // there the best paths are enough, and the other builds run them all.
    return paths;
#endif
    if (processor_has_bmi2() || processor_has_avx2())
        paths.push_back(processor_paths::baseline);
#if defined(__SSE2__) || defined(_M_X64)
    constexpr bool baseline_is_portable = false;
#else
    constexpr bool baseline_is_portable = !ONE_LOAD_LITTLE_ENDIAN;
#endif
    if (!baseline_is_portable)
        paths.push_back(processor_paths::portable);
    return paths;
}

inline std::string paths_name(processor_paths paths)
{
    return paths == processor_paths::best ? "best paths" : paths == processor_paths::baseline ? "baseline paths"
                                                                                               : "portable paths";
}

inline std::unique_ptr<stream_inflater> make_inflater(inflater_kind kind)
{
    if (kind == inflater_kind::own)
        return std::make_unique<deflate_inflater>();
    return std::make_unique<zlib_inflater>();
}

// Inflates `stream` with room for `room` bytes through windows of the given
// sizes, as the program does; `out` gets what was passed on.
inline inflate_result inflate_through_windows(const byte_vector& stream, std::uint64_t room, byte_vector& out,
                                              std::size_t in_window = INPUT_WINDOW_SIZE,
                                              std::size_t out_window = OUTPUT_WINDOW_SIZE,
                                              inflater_kind kind = BUILT_IN_INFLATER)
{
    vector_source source(stream);
    vector_sink sink;
    // Exactly their sizes, so that AddressSanitizer sees a step past either,
    // and not cleared, as the program's are not: clearing them took most of
    // the time of the tests that inflate thousands of streams. The output
    // window has the history that matches reach back into before it.
    const std::unique_ptr<unsigned char[]> in_bytes(new unsigned char[in_window]);
    const std::unique_ptr<unsigned char[]> out_bytes(new unsigned char[OUTPUT_HISTORY_SIZE + out_window]);
    const std::unique_ptr<stream_inflater> inflater = make_inflater(kind);
    const inflate_result result =
        inflater->inflate(source, stream.size(), sink, room,
                          {in_bytes.get(), in_window, out_bytes.get() + OUTPUT_HISTORY_SIZE, out_window}, nullptr);
    out = std::move(sink.out);
    return result;
}

// The program's inflater, with its own window sizes, from one buffer into
// another: the counterpart of inflate_with_zlib.
inline inflate_result inflate_entry(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                    std::size_t out_size)
{
    byte_vector passed_on;
    const inflate_result result = inflate_through_windows(byte_vector(in, in + in_size), out_size, passed_on);
    if (!passed_on.empty())
        std::memcpy(out, passed_on.data(), passed_on.size());
    return result;
}
