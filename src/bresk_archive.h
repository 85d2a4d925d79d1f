// bresk_archive.h: the .bresk package archive, its on-disk records and decoders,
// the error type, and the archive and block objects that read, report and extract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Error codes and the one error type
// ---------------------------------------------------------------------------

enum bresk_error_code : int {
    ERR_OPEN_FAILED = -1,    // a file cannot be opened for reading or writing
    ERR_BAD_ARCHIVE = -2,    // the archive ends early, loops, or holds an invalid size
    ERR_OUT_OF_MEMORY = -3,  // a memory request failed
    ERR_WRITE_FAILED = -4,   // an output file could not be written or closed
};

// Exit statuses of the program. 1 is not an error code: the run completed,
// but at least one entry's compressed data was damaged.
enum bresk_exit_status : int {
    EXIT_OK = 0,
    EXIT_DAMAGED_ENTRIES = 1,
    EXIT_BAD_ARCHIVE = 2,
    EXIT_OPEN_FAILED = 3,
    EXIT_OUT_OF_MEMORY = 4,
    EXIT_WRITE_FAILED = 5,
};

int exit_status_for(int error_code);

// Carries what `main` needs to end the run: the code (and its exit status),
// the file concerned and the cause in words. what() is "<path>: <cause>".
class bresk_error : public std::runtime_error {
public:
    bresk_error(int code, std::string path, std::string cause);

    int code() const { return code_; }
    int exit_status() const { return exit_status_for(code_); }
    const std::string& path() const { return path_; }
    const std::string& cause() const { return cause_; }

private:
    int code_;
    std::string path_;
    std::string cause_;
};

// ---------------------------------------------------------------------------
// Layout of the archive: a 40-byte preamble holding the entry count, then a
// chain of blocks, each a block header followed by its entry-header table.
// Every block's data region holds, per entry, 12 bytes that are not
// interpreted and then the entry's stored bytes. All integers little-endian.
// ---------------------------------------------------------------------------

constexpr std::uint64_t PREAMBLE_SIZE = 40;
constexpr std::uint64_t TOTAL_COUNT_OFFSET = 24;
constexpr std::uint64_t FIRST_BLOCK_OFFSET = PREAMBLE_SIZE;
constexpr std::size_t BLOCK_HEADER_SIZE = 24;
constexpr std::size_t DATA_HEADER_SIZE = 34;
constexpr std::size_t ENTRY_PREFIX_SIZE = 12;  // precedes each entry's stored bytes
constexpr std::int32_t MAX_BLOCK_ENTRIES = 100;

// Positions at or above 2^63 cannot be sought on any platform we build for.
constexpr std::uint64_t MAX_SEEKABLE_POSITION = 0x7FFFFFFFFFFFFFFFull;

extern const char DEFAULT_OUTPUT_NAME[];

#pragma pack(push, 1)
struct bresk_block_header {
    std::int32_t block_index;  // reported only
    std::uint64_t next_block;  // position of the next block header; 0 ends the chain
    std::uint64_t data_block;  // position of this block's data region
    std::uint32_t header_end;  // reported only
};

struct bresk_data_header {
    std::int32_t compressed_size;  // stored bytes of the entry
    std::int32_t original_size;    // bytes once inflated; equal sizes mean stored as is
    unsigned char unknown1[12];
    std::uint16_t unknown2;
    std::int32_t unknown3;
    std::int32_t unknown4;
    std::int32_t header_end;
};
#pragma pack(pop)

static_assert(sizeof(bresk_block_header) == BLOCK_HEADER_SIZE, "block header is 24 bytes on disk");
static_assert(sizeof(bresk_data_header) == DATA_HEADER_SIZE, "entry header is 34 bytes on disk");

inline std::uint16_t from_le16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

inline std::uint32_t from_le32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::uint64_t from_le64(const unsigned char* bytes)
{
    return static_cast<std::uint64_t>(from_le32(bytes)) |
           static_cast<std::uint64_t>(from_le32(bytes + 4)) << 32;
}

// Two's complement reinterpretation of a stored 32-bit field.
inline std::int32_t to_signed32(std::uint32_t value)
{
    return value <= 0x7FFFFFFFu ? static_cast<std::int32_t>(value)
                                : -static_cast<std::int32_t>(~value) - 1;
}

bresk_block_header decode_block_header(const unsigned char (&raw)[BLOCK_HEADER_SIZE]);
bresk_data_header decode_data_header(const unsigned char (&raw)[DATA_HEADER_SIZE]);

// ---------------------------------------------------------------------------
// Buffers and inflating
// ---------------------------------------------------------------------------

// A heap buffer that is not zero-filled on allocation: the reader and the
// inflater overwrite it whole, so clearing it first would be wasted work.
// Large buffers are mapped on their own, backed by huge pages where the system
// offers them: that saves most of the page faults of filling hundreds of
// megabytes, and their memory goes back to the system as soon as they go.
class byte_buffer {
public:
    byte_buffer() = default;
    // Returns false, leaving the buffer empty, when the memory cannot be had.
    bool allocate(std::size_t size);

    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    struct release {
        std::size_t mapped_length;  // 0: from the heap (value-initialized)
        void operator()(unsigned char* bytes) const;
    };
    std::unique_ptr<unsigned char, release> bytes_;
    std::size_t size_ = 0;
};

// A read-only view of part of the archive file, mapped and faulted in at
// once. Only where the platform can map files; elsewhere map() says no.
class mapped_bytes {
public:
    mapped_bytes() = default;
    mapped_bytes(mapped_bytes&& other) noexcept;
    mapped_bytes& operator=(mapped_bytes&& other) noexcept;
    ~mapped_bytes();

    // Returns false, mapping nothing, when the bytes cannot be mapped.
    bool map(int descriptor, std::uint64_t offset, std::size_t size);
    const unsigned char* data() const { return static_cast<const unsigned char*>(base_) + skew_; }

private:
    void* base_ = nullptr;
    std::size_t length_ = 0;
    std::size_t skew_ = 0;  // from the page boundary below the offset
};

// An entry's stored bytes, in its block's data region or mapped from the file.
struct stored_bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// The results of zlib's one-shot inflate that an entry can end with.
enum class inflate_status {
    ok,            // the stream ended; bytes after its end are ignored
    data_error,    // damaged, truncated, not a zlib stream, or wants a dictionary
    buffer_error,  // the stream holds more than the buffer; the buffer holds its first part
    memory_error,  // the inflater could not obtain its working memory
};

struct inflate_result {
    inflate_status status;
    std::size_t produced;  // bytes of the output the stream produced
};

const char* describe(inflate_status status);

// Inflates one zlib stream (RFC 1950) with zlib's `uncompress`.
inflate_result inflate_with_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                 std::size_t out_size);

// Inflates one zlib stream as the program does: with zlib's `uncompress`, or
// in a build configured with BRESK_LIBDEFLATE=ON with libdeflate first and
// zlib for every stream libdeflate refuses. That build gives zlib's result
// except on the streams libdeflate accepts and zlib refuses (see the README).
inflate_result inflate_entry(const unsigned char* in, std::size_t in_size, unsigned char* out,
                             std::size_t out_size);

#ifdef BRESK_HAVE_LIBDEFLATE
// Inflates one zlib stream with libdeflate alone. It does not say how much it
// produced before a failure, so `produced` is then 0.
inflate_result inflate_with_libdeflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                       std::size_t out_size);
#endif

// ---------------------------------------------------------------------------
// The archive and its blocks
// ---------------------------------------------------------------------------

class archive_file;

// What extraction tells its caller about every entry file it has written.
struct written_entry {
    const std::string& file_name;
    int block_number;  // chain order, from 0
    int entry_number;  // within the block, from 0
    std::size_t bytes_written;
    bool inflated;              // false when the entry was stored as is
    inflate_result inflation;   // meaningful when inflated
    std::size_t original_size;
};

class extract_observer {
public:
    virtual ~extract_observer() = default;
    virtual void entry_written(const written_entry& entry) = 0;
};

// An entry's bytes as its file receives them: the stored buffer itself for an
// entry stored as is, or the inflated bytes, which `output` owns.
struct decoded_entry {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    bool inflated = false;
    inflate_result inflation{inflate_status::ok, 0};  // meaningful when inflated
    std::size_t original_size = 0;
    byte_buffer output;
};

class bresk_block {
public:
    bresk_block(archive_file& file, int number, std::int32_t count);

    // Loads the block with the file positioned at its header: the header, the
    // entry-header table and every entry's stored bytes, reporting the headers.
    // Throws bresk_error on a truncated or invalid block.
    void read_block(std::ostream& report);

    void extract_block(const std::string& prefix, extract_observer& observer) const;
    void extract_entry(const std::string& file_name, int k, extract_observer& observer) const;

    // Copies or inflates entry k. A failed inflate keeps what the stream
    // produced and zeros the rest of original_size; a stream that ended early
    // gives fewer bytes. Throws bresk_error for an invalid size or no memory.
    decoded_entry decode_entry(int k) const;

    int number() const { return number_; }
    std::int32_t count() const { return count_; }
    const bresk_block_header& header() const { return header_; }
    const std::vector<bresk_data_header>& entries() const { return entries_; }
    const std::vector<stored_bytes>& data() const { return data_; }

private:
    archive_file* file_;  // the archive's stream, not owned
    int number_;          // position in the chain, from 0; names the output files
    std::int32_t count_;
    bresk_block_header header_{};
    std::vector<bresk_data_header> entries_;
    // The block's data region as read into memory, less the large stored
    // entries, which are mapped instead. data_[k] points at entry k's bytes.
    byte_buffer region_;
    std::vector<mapped_bytes> mappings_;
    std::vector<stored_bytes> data_;
};

class bresk_archive {
public:
    // Opens the archive and reads its whole directory and every entry's stored
    // bytes, writing the report to `report`. Throws bresk_error.
    bresk_archive(const std::string& path, std::ostream& report);
    // The same from a stream open for binary reading, which the archive takes
    // over; `name` stands for it in error messages.
    bresk_archive(std::FILE* file, const std::string& name, std::ostream& report);
    ~bresk_archive();
    bresk_archive(const bresk_archive&) = delete;
    bresk_archive& operator=(const bresk_archive&) = delete;

    // Writes every entry of every block to "<base>_b<i>_<k>.raw". Throws
    // bresk_error when a file cannot be created or written; a damaged entry is
    // written all the same and reported to the observer.
    void extract_all(const std::string& base_name, extract_observer& observer) const;

    std::int32_t total_count() const { return total_count_; }
    const std::vector<std::unique_ptr<bresk_block>>& blocks() const { return blocks_; }

private:
    void read_directory(std::ostream& report);

    std::unique_ptr<archive_file> file_;
    std::int32_t total_count_ = 0;
    std::vector<std::unique_ptr<bresk_block>> blocks_;
};
