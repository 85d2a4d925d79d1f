// bresk_archive.cpp: walking the chain of blocks with its report, and writing
// every entry to a file of its own.
#include "bresk_archive.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

const char DEFAULT_OUTPUT_NAME[] = "unpacked";

int exit_status_for(int error_code)
{
    switch (error_code) {
    case ERR_OPEN_FAILED: return EXIT_OPEN_FAILED;
    case ERR_BAD_ARCHIVE: return EXIT_BAD_ARCHIVE;
    case ERR_OUT_OF_MEMORY: return EXIT_OUT_OF_MEMORY;
    case ERR_WRITE_FAILED: return EXIT_WRITE_FAILED;
    default: return EXIT_BAD_ARCHIVE;
    }
}

bresk_error::bresk_error(int code, std::string path, std::string cause)
    : std::runtime_error(path + ": " + cause), code_(code), path_(std::move(path)),
      cause_(std::move(cause))
{
}

bresk_block_header decode_block_header(const unsigned char (&raw)[BLOCK_HEADER_SIZE])
{
    bresk_block_header header;
    header.block_index = to_signed32(from_le32(raw + 0));
    header.next_block = from_le64(raw + 4);
    header.data_block = from_le64(raw + 12);
    header.header_end = from_le32(raw + 20);
    return header;
}

bresk_data_header decode_data_header(const unsigned char (&raw)[DATA_HEADER_SIZE])
{
    bresk_data_header header;
    header.compressed_size = to_signed32(from_le32(raw + 0));
    header.original_size = to_signed32(from_le32(raw + 4));
    std::memcpy(header.unknown1, raw + 8, sizeof header.unknown1);
    header.unknown2 = from_le16(raw + 20);
    header.unknown3 = to_signed32(from_le32(raw + 22));
    header.unknown4 = to_signed32(from_le32(raw + 26));
    header.header_end = to_signed32(from_le32(raw + 30));
    return header;
}

namespace {

#ifdef __linux__
constexpr std::size_t huge_page_size = 2u << 20;
#endif

// Entries stored as is from this size up are mapped rather than read: below
// it, a mapping costs more than the copy it saves.
constexpr std::size_t min_mapped_entry_size = 256u << 10;

#ifdef __linux__
// The last large mapping given back, kept for the next request it can hold:
// inflating one large entry after another then reuses the same pages instead
// of having the kernel fault in and clear fresh ones for every entry. Only one
// is kept, and only until a larger one is asked for, so the memory in use
// never passes what the largest buffer alive at once needs.
struct spare_mapping {
    void* base = nullptr;
    std::size_t length = 0;

    ~spare_mapping() { drop(); }
    void drop()
    {
        if (base != nullptr)
            munmap(base, length);
        base = nullptr;
        length = 0;
    }
};
thread_local spare_mapping spare;
#endif

}  // namespace

bool byte_buffer::allocate(std::size_t size)
{
    bytes_.reset();
    size_ = 0;
    if (size == 0)
        return true;
#ifdef __linux__
    if (size >= huge_page_size) {
        void* memory = nullptr;
        std::size_t length = size;
        if (spare.length >= size) {
            memory = spare.base;
            length = spare.length;
            spare = spare_mapping();
        } else {
            spare.drop();
            memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED)
                return false;
            // Only a hint: where huge pages are refused, small ones do the same job.
            madvise(memory, size, MADV_HUGEPAGE);
        }
        bytes_ = std::unique_ptr<unsigned char, release>(static_cast<unsigned char*>(memory),
                                                         release{length});
        size_ = size;
        return true;
    }
#endif
    void* memory = std::malloc(size);
    if (memory == nullptr)
        return false;
    bytes_ = std::unique_ptr<unsigned char, release>(static_cast<unsigned char*>(memory), release{0});
    size_ = size;
    return true;
}

void byte_buffer::release::operator()(unsigned char* bytes) const
{
#ifdef __linux__
    if (mapped_length != 0) {
        if (mapped_length > spare.length) {
            spare.drop();
            spare.base = bytes;
            spare.length = mapped_length;
        } else {
            munmap(bytes, mapped_length);
        }
        return;
    }
#endif
    std::free(bytes);
}

mapped_bytes::mapped_bytes(mapped_bytes&& other) noexcept
    : base_(other.base_), length_(other.length_), skew_(other.skew_)
{
    other.base_ = nullptr;
    other.length_ = 0;
}

mapped_bytes& mapped_bytes::operator=(mapped_bytes&& other) noexcept
{
    if (this != &other) {
        mapped_bytes old(std::move(*this));
        base_ = other.base_;
        length_ = other.length_;
        skew_ = other.skew_;
        other.base_ = nullptr;
        other.length_ = 0;
    }
    return *this;
}

#ifdef __linux__

mapped_bytes::~mapped_bytes()
{
    if (base_ != nullptr)
        munmap(base_, length_);
}

bool mapped_bytes::map(int descriptor, std::uint64_t offset, std::size_t size)
{
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (descriptor < 0 || size == 0)
        return false;
    const std::uint64_t start = offset - offset % page;
    const auto skew = static_cast<std::size_t>(offset - start);
    // Private and populated: the pages are faulted in now, while the archive
    // is loaded, not while its entries are written out.
    void* base = mmap(nullptr, size + skew, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor,
                      static_cast<off_t>(start));
    if (base == MAP_FAILED)
        return false;
    *this = mapped_bytes();
    base_ = base;
    length_ = size + skew;
    skew_ = skew;
    return true;
}

#else

mapped_bytes::~mapped_bytes() = default;

bool mapped_bytes::map(int, std::uint64_t, std::size_t)
{
    return false;
}

#endif

namespace {

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string system_cause()
{
    return std::strerror(errno);
}

// printf-style formatting into the report stream, one write per call.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void report_line(std::ostream& report, const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Every line format here fits the buffer; the cap only guards a mistake.
    if (length > 0)
        report.write(text, std::min<std::streamsize>(length, sizeof text - 1));
}

int seek_to(std::FILE* file, std::uint64_t position)
{
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(position), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(position), SEEK_SET);
#endif
}

std::int64_t tell_end(std::FILE* file)
{
#ifdef _WIN32
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return -1;
    return _ftelli64(file);
#else
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    return ftello(file);
#endif
}

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

std::string entry_label(int entry, int block)
{
    return "entry " + std::to_string(entry) + " of block " + std::to_string(block);
}

// Names a part of the archive in messages. The text is made only when a
// message needs it, not for every part read.
struct part_name {
    const char* kind;  // "preamble", "header", "entry table", "data", "data region"
    int block = -1;
    int entry = -1;  // for an entry's data

    std::string text() const
    {
        if (block < 0)
            return kind;
        if (entry < 0)
            return std::string(kind) + " of block " + std::to_string(block);
        return std::string(kind) + " of " + entry_label(entry, block);
    }
};

}  // namespace

// The archive's one read stream. It keeps the position itself and checks every
// read against the file's size (taken once, at open) before it is made, so no
// field or buffer is ever used with bytes the file does not hold, and the
// stream is only sought to positions inside the file.
//
// It also keeps a tally of the bytes that the walk has taken as preamble,
// headers, tables and entries. In an archive whose parts do not overlap that
// tally cannot pass the file's size; refusing it when it would bounds the
// memory and time of any walk by the size of the file, however its chain and
// data regions are laid over each other.
class archive_file {
public:
    explicit archive_file(const std::string& path) : archive_file(open(path), path) {}

    // Takes over a stream already open for binary reading.
    archive_file(std::FILE* file, const std::string& path) : path_(path), file_(file)
    {
#ifndef _WIN32
        struct stat status;
        if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode))
            throw bresk_error(ERR_OPEN_FAILED, path, "cannot open the archive: it is a directory");
#endif
        const std::int64_t end = tell_end(file);
        if (end < 0 || seek_to(file, 0) != 0)
            throw bresk_error(ERR_OPEN_FAILED, path,
                              "cannot open the archive: it is not a seekable file");
        size_ = static_cast<std::uint64_t>(end);
    }

    const std::string& path() const { return path_; }
    // The stream's file descriptor, or -1 where it has none (a memory stream).
    int descriptor() const
    {
#ifdef _WIN32
        return -1;
#else
        return fileno(file_.get());
#endif
    }

    // Moves to an absolute position. A position past the end is only recorded:
    // the next read then finds nothing there and says so.
    void seek(std::uint64_t position)
    {
        position_ = position;
        synced_ = false;
    }

    // Reads `size` bytes or throws, naming `what` and where the file ends.
    void read(void* into, std::size_t size, const part_name& what)
    {
        if (size == 0)
            return;
        require(size, what);
        sync();
        if (std::fread(into, 1, size, file_.get()) != size) {
            const bool failed = std::ferror(file_.get()) != 0;
            throw bresk_error(ERR_BAD_ARCHIVE, path_,
                              what.text() + (failed ? " cannot be read: " + system_cause()
                                             : " ends early: the file shrank while it was read"));
        }
        position_ += size;
    }

    void skip(std::size_t size, const part_name& what)
    {
        require(size, what);
        position_ += size;
        synced_ = false;
    }

    // Takes `size` bytes of the file, `ahead` bytes past the position, as the
    // part `what`; see the class comment.
    void claim(std::uint64_t size, const part_name& what, std::uint64_t ahead = 0)
    {
        if (size > size_ - claimed_)
            throw bresk_error(ERR_BAD_ARCHIVE, path_,
                              what.text() + " at " + hex(position_ + ahead) +
                                  " overlaps parts of the archive already read");
        claimed_ += size;
    }

    // Throws unless the file holds `size` bytes from `ahead` bytes past the
    // position, naming `what` and where it stands.
    void require(std::uint64_t size, const part_name& what, std::uint64_t ahead = 0) const
    {
        // Callers look ahead only once a check at the position itself has
        // passed, so the position is inside the file and the sum cannot wrap.
        const std::uint64_t at = position_ + ahead;
        if (at > size_ || size > size_ - at)
            throw bresk_error(ERR_BAD_ARCHIVE, path_,
                              what.text() + " ends early at " + hex(at <= size_ ? size_ : at) + " (needs " +
                                  std::to_string(size) + " bytes at " + hex(at) +
                                  ", the file has " + std::to_string(size_) + ")");
    }

private:
    static std::FILE* open(const std::string& path)
    {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            const std::string cause = system_cause();
            // Some systems refuse to open a directory at all, with a cause
            // that does not say why.
            std::error_code ignored;
            if (std::filesystem::is_directory(path, ignored))
                throw bresk_error(ERR_OPEN_FAILED, path, "cannot open the archive: it is a directory");
            throw bresk_error(ERR_OPEN_FAILED, path, "cannot open the archive: " + cause);
        }
        return file;
    }

    void sync()
    {
        if (synced_)
            return;
        if (seek_to(file_.get(), position_) != 0)
            throw bresk_error(ERR_BAD_ARCHIVE, path_,
                              "cannot seek to " + hex(position_) + ": " + system_cause());
        synced_ = true;
    }

    std::string path_;
    file_handle file_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t claimed_ = 0;
    bool synced_ = true;
};

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bresk_archive::bresk_archive(const std::string& path, std::ostream& report)
    : file_(std::make_unique<archive_file>(path))
{
    read_directory(report);
}

bresk_archive::bresk_archive(std::FILE* file, const std::string& name, std::ostream& report)
    : file_(std::make_unique<archive_file>(file, name))
{
    read_directory(report);
}

bresk_archive::~bresk_archive() = default;

void bresk_archive::read_directory(std::ostream& report)
{
    unsigned char raw_count[4];
    file_->seek(TOTAL_COUNT_OFFSET);
    const part_name preamble{"preamble"};
    file_->read(raw_count, sizeof raw_count, preamble);
    total_count_ = to_signed32(from_le32(raw_count));
    report_line(report, "Found %d of files/chunks\n", total_count_);
    file_->skip(PREAMBLE_SIZE - TOTAL_COUNT_OFFSET - sizeof raw_count, preamble);
    file_->claim(PREAMBLE_SIZE, preamble);

    // Positions of the block headers read so far: a link back to one of them
    // would walk the same blocks for ever.
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t position = FIRST_BLOCK_OFFSET;
    std::int32_t remaining = total_count_;
    for (;;) {
        visited.insert(position);
        const std::int32_t count = remaining <= MAX_BLOCK_ENTRIES ? remaining : MAX_BLOCK_ENTRIES;
        auto block = std::make_unique<bresk_block>(*file_, static_cast<int>(blocks_.size()), count);
        block->read_block(report);
        remaining -= count;
        const std::uint64_t next = block->header().next_block;
        const int number = block->number();
        blocks_.push_back(std::move(block));

        if (next == 0) {
            report << "letzter block";
            return;
        }
        if (next > MAX_SEEKABLE_POSITION)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              "block " + std::to_string(number) + " links to " + hex(next) +
                                  ", a position no file can have");
        if (visited.count(next) != 0)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              "the chain of blocks loops: block " + std::to_string(number) +
                                  " links back to the block at " + hex(next));
        position = next;
        file_->seek(position);
        report << "nicht letzter block";
    }
}

bresk_block::bresk_block(archive_file& file, int number, std::int32_t count)
    : file_(&file), number_(number), count_(count)
{
}

void bresk_block::read_block(std::ostream& report)
{
    const part_name block_header{"header", number_};
    unsigned char raw_header[BLOCK_HEADER_SIZE];
    file_->read(raw_header, sizeof raw_header, block_header);
    file_->claim(BLOCK_HEADER_SIZE, block_header);
    header_ = decode_block_header(raw_header);
    report_line(report,
                "Block Index %d\nnext block: 0x%016" PRIX64 "\ndata block: 0x%016" PRIX64
                "\nheader end: %08x\n",
                header_.block_index, static_cast<std::uint64_t>(header_.next_block),
                static_cast<std::uint64_t>(header_.data_block),
                static_cast<unsigned>(header_.header_end));

    report_line(report, "longlong=%d\nbresk_block_header=%d\nbresk_data_header=%d\n",
                static_cast<int>(sizeof(std::int64_t)), static_cast<int>(sizeof(bresk_block_header)),
                static_cast<int>(sizeof(bresk_data_header)));

    if (count_ < 0)
        throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                          "invalid entry count " + std::to_string(count_));

    // Headers are read and reported one at a time, so a table that ends early
    // reports every header it holds whole. At most 100 are reserved: 3400 bytes.
    const part_name table{"entry table", number_};
    entries_.reserve(static_cast<std::size_t>(count_));
    for (std::int32_t j = 0; j < count_; ++j) {
        unsigned char raw_entry[DATA_HEADER_SIZE];
        file_->read(raw_entry, sizeof raw_entry, table);
        file_->claim(DATA_HEADER_SIZE, table);
        entries_.push_back(decode_data_header(raw_entry));
        const bresk_data_header& entry = entries_.back();
        report_line(report,
                    "header %d/%d:\n\tsize: %d/%d (compressed/original)\n\tUnknown 2: %d \n"
                    "\tUnknown 3: %d \n\tUnknown 4: %d \n\tHeader End: %d \n",
                    j + 1, count_, entry.compressed_size, entry.original_size,
                    static_cast<int>(entry.unknown2), entry.unknown3, entry.unknown4,
                    entry.header_end);
    }

    // The data region is checked entry by entry against the file before any
    // of it is obtained or read: a hostile size never costs more memory than
    // the file holds.
    const std::uint64_t region_start = header_.data_block;
    file_->seek(region_start);
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(count_));  // of the stored bytes
    std::uint64_t region_size = 0;
    for (std::int32_t k = 0; k < count_; ++k) {
        const part_name what{"data", number_, k};
        file_->require(ENTRY_PREFIX_SIZE, what, region_size);
        file_->claim(ENTRY_PREFIX_SIZE, what, region_size);
        region_size += ENTRY_PREFIX_SIZE;
        const std::int32_t size = entries_[static_cast<std::size_t>(k)].compressed_size;
        if (size < 0)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              entry_label(k, number_) + " has an invalid stored size " +
                                  std::to_string(size));
        file_->require(static_cast<std::uint64_t>(size), what, region_size);
        file_->claim(static_cast<std::uint64_t>(size), what, region_size);
        offsets[static_cast<std::size_t>(k)] = region_size;
        region_size += static_cast<std::uint64_t>(size);
    }

    // Large entries stored as is are mapped from the file instead of copied:
    // extraction hands their bytes straight to the kernel, which copies them
    // once, into the output file. User space never touches those bytes, so a
    // file cut short by another program while it is unpacked makes that write
    // fail rather than the program crash.
    data_.resize(static_cast<std::size_t>(count_));
    std::uint64_t heap_size = region_size;
    for (std::size_t k = 0; k < data_.size(); ++k) {
        const bresk_data_header& entry = entries_[k];
        const auto size = static_cast<std::size_t>(entry.compressed_size);
        if (entry.compressed_size != entry.original_size || size < min_mapped_entry_size)
            continue;
        mapped_bytes mapping;
        if (!mapping.map(file_->descriptor(), region_start + offsets[k], size))
            continue;
        data_[k] = {mapping.data(), size};
        mappings_.push_back(std::move(mapping));
        heap_size -= size;
    }

    // The rest is read in runs between mapped entries (the ones that already
    // point at their bytes): one read for a block that maps nothing.
    if (!region_.allocate(static_cast<std::size_t>(heap_size)))
        throw bresk_error(ERR_OUT_OF_MEMORY, file_->path(),
                          "cannot obtain " + std::to_string(heap_size) +
                              " bytes for the data of block " + std::to_string(number_));
    const part_name what{"data region", number_};
    std::uint64_t run_start = 0;  // in the region
    std::size_t heap_offset = 0;  // where the run goes in region_
    const auto read_run = [&](std::uint64_t run_end) {
        const auto length = static_cast<std::size_t>(run_end - run_start);
        file_->seek(region_start + run_start);
        file_->read(region_.data() + heap_offset, length, what);
        heap_offset += length;
    };
    for (std::size_t k = 0; k < data_.size(); ++k) {
        const auto size = static_cast<std::size_t>(entries_[k].compressed_size);
        if (data_[k].data != nullptr) {
            read_run(offsets[k]);
            run_start = offsets[k] + size;
        } else if (size != 0) {
            data_[k] = {region_.data() + heap_offset + (offsets[k] - run_start), size};
        }
    }
    read_run(region_size);
}

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

namespace {

// Creates (or cuts to nothing) `file_name` and writes `size` bytes in one
// system write: the stream is unbuffered, so nothing is copied on the way.
void write_file(const std::string& file_name, const unsigned char* bytes, std::size_t size)
{
    file_handle file(std::fopen(file_name.c_str(), "wb"));
    if (!file)
        throw bresk_error(ERR_OPEN_FAILED, file_name, "cannot create the file: " + system_cause());
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    if (size != 0 && std::fwrite(bytes, 1, size, file.get()) != size)
        throw bresk_error(ERR_WRITE_FAILED, file_name, "cannot write the file: " + system_cause());
    if (std::fclose(file.release()) != 0)
        throw bresk_error(ERR_WRITE_FAILED, file_name, "cannot close the file: " + system_cause());
}

}  // namespace

void bresk_archive::extract_all(const std::string& base_name, extract_observer& observer) const
{
    for (const auto& block : blocks_)
        block->extract_block(base_name + "_b" + std::to_string(block->number()), observer);
}

void bresk_block::extract_block(const std::string& prefix, extract_observer& observer) const
{
    for (std::int32_t k = 0; k < count_; ++k)
        extract_entry(prefix + "_" + std::to_string(k) + ".raw", k, observer);
}

void bresk_block::extract_entry(const std::string& file_name, int k, extract_observer& observer) const
{
    const decoded_entry entry = decode_entry(k);
    write_file(file_name, entry.bytes, entry.length);
    observer.entry_written({file_name, number_, k, entry.length, entry.inflated, entry.inflation,
                            entry.original_size});
}

decoded_entry bresk_block::decode_entry(int k) const
{
    const bresk_data_header& header = entries_[static_cast<std::size_t>(k)];
    const stored_bytes& stored = data_[static_cast<std::size_t>(k)];
    decoded_entry entry;

    if (header.compressed_size == header.original_size) {
        entry.bytes = stored.data;
        entry.length = stored.size;
        entry.original_size = stored.size;
        return entry;
    }

    if (header.original_size < 0)
        throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                          entry_label(k, number_) + " has an invalid original size " +
                              std::to_string(header.original_size));
    entry.original_size = static_cast<std::size_t>(header.original_size);
    if (!entry.output.allocate(entry.original_size))
        throw bresk_error(ERR_OUT_OF_MEMORY, file_->path(),
                          "cannot obtain " + std::to_string(entry.original_size) +
                              " bytes to inflate " + entry_label(k, number_));
    entry.inflated = true;
    entry.inflation =
        inflate_entry(stored.data, stored.size, entry.output.data(), entry.original_size);
    entry.bytes = entry.output.data();

    // A stream that ended early gives a short file; any failure gives a file
    // of the full original size whose unproduced tail is zeros.
    entry.length = entry.inflation.produced;
    if (entry.inflation.status != inflate_status::ok) {
        if (entry.inflation.produced < entry.original_size)
            std::memset(entry.output.data() + entry.inflation.produced, 0,
                        entry.original_size - entry.inflation.produced);
        entry.length = entry.original_size;
    }
    return entry;
}
