// libdeflate_probe.cpp: the plainest parallel unpacker built on libdeflate,
// what bresk's own time is measured against in bench/bench.py. It walks the
// archive with the program's reader, maps the whole file, and lets N threads
// take the entries in turn: each inflates an entry whole with
// libdeflate_zlib_decompress into a buffer of its original size, or takes a
// stored one as it lies, and writes it to the file bresk would name.
//
// How each file is made is a switch, so that the cost of writing files
// whole can be told apart from bresk's own:
//   --files=plain  created at its name and written there (the default);
//   --files=safe   what bresk's whole-file guarantee needs at the least:
//                  opened nameless in the name's folder (O_TMPFILE),
//                  written, linked to its name (linkat) and closed, so that
//                  no cut-short file ever stands at a name;
//   --files=safe-looked  the same with a look at the name before (lstat)
//                  and at the file after (fstat): what a writer pays that
//                  asks the folder about every name.
//
// It is a yardstick, not a tool: it holds whole entries in memory however
// large, takes libdeflate's result as it comes (no zlib-exact statuses, no
// report of damage, no zero fill), and stops at the first failure. Built
// only where libdeflate is installed (Debian's libdeflate-dev); bresk never
// links it.
//
// Usage: libdeflate_probe [--files=plain|safe|safe-looked] THREADS ARCHIVE OUTPUT_NAME
#include "bresk_archive.h"

#include <libdeflate.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct planned_entry {
    std::string file_name;
    std::uint64_t position;
    std::uint32_t stored;
    std::int32_t original;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "libdeflate_probe: %s\n", what.c_str());
    std::exit(1);
}

enum class file_making { plain, safe, safe_looked };
file_making making = file_making::plain;

std::string folder_of(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

void write_file(const std::string& name, const unsigned char* bytes, std::size_t size)
{
    if (making == file_making::safe_looked) {
        struct stat at {};
        if (::lstat(name.c_str(), &at) == 0)
            fail(name + " exists: the safe modes write into an empty folder");
    }
    const int file = making == file_making::plain ? ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                                   : ::open(folder_of(name).c_str(), O_TMPFILE | O_WRONLY, 0644);
    if (file < 0)
        fail("cannot create " + name + ": " + std::strerror(errno));
    while (size != 0) {
        const ssize_t written = ::write(file, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail("cannot write " + name + ": " + std::strerror(errno));
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    if (making != file_making::plain) {
        const std::string handle = "/proc/self/fd/" + std::to_string(file);
        if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            fail("cannot link " + name + ": " + std::strerror(errno));
        struct stat status {};
        if (making == file_making::safe_looked && ::fstat(file, &status) != 0)
            fail("cannot look at " + name + ": " + std::strerror(errno));
    }
    if (::close(file) != 0)
        fail("cannot close " + name + ": " + std::strerror(errno));
}

void unpack(const std::vector<planned_entry>& plan, std::atomic<std::size_t>& next, const unsigned char* archive)
{
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!decompressor)
        fail("libdeflate_alloc_decompressor failed");
    std::vector<unsigned char> buffer;
    for (std::size_t at; (at = next.fetch_add(1)) < plan.size();) {
        const planned_entry& entry = plan[at];
        const unsigned char* stored = archive + entry.position;
        if (entry.original < 0 || static_cast<std::uint32_t>(entry.original) == entry.stored) {
            write_file(entry.file_name, stored, entry.stored);
            continue;
        }
        buffer.resize(static_cast<std::size_t>(entry.original));
        std::size_t produced = 0;
        if (libdeflate_zlib_decompress(decompressor.get(), stored, entry.stored, buffer.data(), buffer.size(),
                                       &produced) != LIBDEFLATE_SUCCESS)
            fail("cannot inflate " + entry.file_name);
        write_file(entry.file_name, buffer.data(), produced);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && std::strncmp(argv[1], "--files=", 8) == 0) {
        const std::string how = argv[1] + 8;
        if (how == "safe")
            making = file_making::safe;
        else if (how == "safe-looked")
            making = file_making::safe_looked;
        else if (how != "plain")
            first = argc;  // refused below
        ++first;
    }
    if (argc - first != 3 || std::atoi(argv[first]) < 1) {
        std::fputs("usage: libdeflate_probe [--files=plain|safe|safe-looked] THREADS ARCHIVE OUTPUT_NAME\n", stderr);
        return 2;
    }
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[first]));
    const std::string path = argv[first + 1];
    const std::string output_name = argv[first + 2];

    std::vector<planned_entry> plan;
    try {
        std::ostringstream report;
        const bresk_archive archive(path, report);
        for (const auto& block : archive.blocks())
            for (std::size_t k = 0; k < block->extents().size(); ++k)
                plan.push_back({output_name + "_b" + std::to_string(block->number()) + "_" + std::to_string(k) +
                                    ".raw",
                                block->extents()[k].position, block->extents()[k].size,
                                block->entries()[k].original_size});
    } catch (const std::exception& error) {
        fail(error.what());
    }

    const int file = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0)
        fail("cannot open " + path);
    void* mapped = nullptr;
    if (status.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
        if (mapped == MAP_FAILED)
            fail("cannot map " + path);
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back(unpack, std::cref(plan), std::ref(next), static_cast<const unsigned char*>(mapped));
    for (std::thread& worker : workers)
        worker.join();
    return 0;
}
