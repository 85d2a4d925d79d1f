// write_probe.cpp: the write limit of one large entry, what bresk's time on
// it is measured against in bench/bench.py: N threads write the bytes of one
// file into one new file, with no inflating. The source is mapped (the
// benchmark reads it once before, so it is in the page cache), and each
// thread takes the next piece of 1536 KiB, about what a chunk of the gib
// workload inflates to, and writes it at its offset with pwrite, as bresk's
// helpers write their chunks. All the threads share the file's lock in the
// kernel, as bresk's threads do: the same bytes as 32 files would not.
//
// Usage: write_probe THREADS SOURCE OUTPUT
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: write_probe THREADS SOURCE OUTPUT\n", stderr);
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const int source = open(argv[2], O_RDONLY);
    struct stat status {};
    if (threads < 1 || source < 0 || fstat(source, &status) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* const mapped = size != 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, source, 0) : nullptr;
    if (size != 0 && mapped == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    const int output = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0) {
        std::perror(argv[3]);
        return 1;
    }
    constexpr std::size_t piece = std::size_t{1536} << 10;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (;;) {
                const std::size_t at = next.fetch_add(piece);
                if (at >= size)
                    return;
                const std::size_t part = size - at < piece ? size - at : piece;
                const char* const from = static_cast<const char*>(mapped) + at;
                for (std::size_t done = 0; done < part;) {
                    const ssize_t put = pwrite(output, from + done, part - done, static_cast<off_t>(at + done));
                    if (put <= 0) {
                        failed = true;
                        return;
                    }
                    done += static_cast<std::size_t>(put);
                }
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    if (failed || close(output) != 0) {
        std::perror("write");
        return 1;
    }
    return 0;
}
