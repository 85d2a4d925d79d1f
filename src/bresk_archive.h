// bresk_archive.h: the .bresk package archive, its on-disk records and decoders,
// the error type, and the archive and block objects that read, report and extract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflate.h"

class archive_file;
class budgeted_buffers;
class entry_output;

// ---------------------------------------------------------------------------
// Error codes and the one error type
// ---------------------------------------------------------------------------

enum bresk_error_code : int {
    ERR_OPEN_FAILED = -1,    // a file cannot be opened for reading or writing
    ERR_BAD_ARCHIVE = -2,    // the archive ends early, loops, or holds an invalid size
    ERR_OUT_OF_MEMORY = -3,  // a memory request failed
    ERR_WRITE_FAILED = -4,   // an output file could not be written or closed
    ERR_INTERRUPTED = -5,    // a signal asked the run to stop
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
// The archive and its blocks
// ---------------------------------------------------------------------------

// Where an entry's stored bytes lie in the archive, as the walk found them.
struct entry_extent {
    std::uint64_t position = 0;  // absolute, behind the entry's 12-byte prefix
    std::uint32_t size = 0;      // the entry's compressed_size, checked not negative
};

// What extraction tells its caller about every entry file it has written, in
// entry order, on the caller's thread.
struct written_entry {
    const std::string& file_name;
    int block_number;  // chain order, from 0
    int entry_number;  // within the block, from 0
    std::uint64_t bytes_written;
    bool inflated;              // false when the entry was stored as is
    inflate_result inflation;   // meaningful when inflated
    std::uint64_t original_size;
};

class extract_observer {
public:
    virtual ~extract_observer() = default;
    virtual void entry_written(const written_entry& entry) = 0;
    // Polled from every extraction thread; true stops the run (ERR_INTERRUPTED).
    virtual bool interrupted() const { return false; }
};

// How an entry came out: its bytes went to the output given to decode_entry.
struct entry_outcome {
    bool inflated = false;
    inflate_result inflation{inflate_status::ok, 0};  // meaningful when inflated
    std::uint64_t original_size = 0;
    std::uint64_t bytes_written = 0;
};

// Compressed entries whose stored and original sizes together pass this are
// inflated through bounded windows instead of whole buffers, so a damaged
// header claiming 2 GiB costs a window, not its claim.
constexpr std::uint64_t MAX_BUFFERED_ENTRY = std::uint64_t{64} << 20;
constexpr std::size_t STREAM_WINDOW_SIZE = std::size_t{1} << 20;
// The bytes all extraction threads may hold in buffers at once.
constexpr std::size_t EXTRACTION_MEMORY_CAP = std::size_t{256} << 20;

class bresk_block {
public:
    bresk_block(archive_file& file, int number, std::int32_t count);

    // Reads the block with its header at `position`: the header and the
    // entry-header table, reporting them, and checks where every entry's
    // stored bytes lie, without reading them. Throws bresk_error on a
    // truncated or invalid block.
    void read_block(std::uint64_t position, std::ostream& report);

    void extract_block(const std::string& prefix, extract_observer& observer) const;
    void extract_entry(const std::string& file_name, int k, extract_observer& observer) const;

    enum class inflate_path { automatic, buffered, streamed };
    // Copies or inflates entry k into `output`, reading its stored bytes now.
    // A failed inflate keeps what the stream produced and extends the output
    // with zeros to the original size; a stream that ended early gives fewer
    // bytes. Throws bresk_error for an invalid size, no memory, a file that
    // shrank, or a failed write.
    entry_outcome decode_entry(int k, entry_output& output, budgeted_buffers& buffers,
                               const extract_observer* observer = nullptr,
                               inflate_path path = inflate_path::automatic) const;

    int number() const { return number_; }
    std::int32_t count() const { return count_; }
    const bresk_block_header& header() const { return header_; }
    const std::vector<bresk_data_header>& entries() const { return entries_; }
    const std::vector<entry_extent>& extents() const { return extents_; }

private:
    archive_file* file_;  // the archive's file, not owned
    int number_;          // position in the chain, from 0; names the output files
    std::int32_t count_;
    bresk_block_header header_{};
    std::vector<bresk_data_header> entries_;
    std::vector<entry_extent> extents_;
};

class bresk_archive {
public:
    // Opens the archive and reads its whole directory, writing the report to
    // `report`: every header and table, with every entry's place checked
    // against the file. Entry bytes are read when they are extracted.
    // Throws bresk_error.
    bresk_archive(const std::string& path, std::ostream& report);
    // The same from a descriptor open for reading, which the archive takes
    // over; `name` stands for it in error messages.
    bresk_archive(int descriptor, const std::string& name, std::ostream& report);
    ~bresk_archive();
    bresk_archive(const bresk_archive&) = delete;
    bresk_archive& operator=(const bresk_archive&) = delete;

    // Writes every entry of every block to "<base>_b<i>_<k>.raw" on up to
    // `threads` threads, with the same files, the same observer calls in the
    // same order and the same first failure as on one, with at most
    // `memory_cap` bytes in buffers at once (or one entry's, where a single
    // entry needs more). Throws bresk_error when a file cannot be created or
    // written; a damaged entry is written all the same and reported to the
    // observer.
    void extract_all(const std::string& base_name, extract_observer& observer, unsigned threads = 1,
                     std::size_t memory_cap = EXTRACTION_MEMORY_CAP) const;

    std::int32_t total_count() const { return total_count_; }
    const std::vector<std::unique_ptr<bresk_block>>& blocks() const { return blocks_; }
    const archive_file& file() const { return *file_; }

private:
    void read_directory(std::ostream& report);

    std::unique_ptr<archive_file> file_;
    std::int32_t total_count_ = 0;
    std::vector<std::unique_ptr<bresk_block>> blocks_;
};
