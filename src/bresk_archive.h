// bresk_archive.h: the .bresk package archive: its records, decoders and
// error codes (from the headers below), and the archive and block objects
// that read and report it and extract its entries.
#pragma once

#include "bresk_error.h"
#include "bresk_format.h"
#include "inflate_io.h"
#include "stop_flag.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class archive_file;
class entry_output;
class entry_workspace;
class walk_tally;
class written_file;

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
    // Now and then, a few times a second while entries are written (during
    // one long entry too): the bytes all entries have written so far.
    virtual void bytes_written(std::uint64_t total) { (void)total; }
};

// How an entry came out: its bytes went to the output given to decode_entry.
struct entry_outcome {
    bool inflated = false;
    inflate_result inflation{inflate_status::ok, 0};  // meaningful when inflated
    std::uint64_t original_size = 0;
    std::uint64_t bytes_written = 0;
    bool stopped = false;  // the stop check said so; the output is incomplete
};

enum class extraction_end { complete, stopped };

class bresk_block {
public:
    bresk_block(archive_file& file, int number, std::int32_t count);

    // Reads the block with its header at `position`: the header and the
    // entry-header table, reporting them, and checks where every entry's
    // stored bytes lie, without reading them; `tally` counts what the walk
    // took of the file. Throws bresk_error on a truncated or invalid block.
    void read_block(std::uint64_t position, std::ostream& report, walk_tally& tally);

    // Writes entry k to the file `file_name` through the windows of
    // `workspace`, asking `stop` before it starts and between windows;
    // `written` gets what a complete entry left (a replacement of an
    // existing file waits beside it for put_in_place()). A stopped or failed
    // entry leaves no file and what stood at the name as it was. Throws
    // bresk_error when the entry is invalid, memory cannot be had, the
    // archive shrank, or the file cannot be created or written. The bytes
    // written are added to `progress`, where given, as they go.
    entry_outcome extract_entry(const std::string& file_name, int k, entry_workspace& workspace,
                                const stop_check& stop, written_file& written,
                                std::atomic<std::uint64_t>* progress = nullptr) const;

    // Copies or inflates entry k into `output`, reading its stored bytes a
    // window at a time. A failed inflate keeps what the stream produced and
    // extends the output with zeros to the original size; a stream that
    // ended early gives fewer bytes. Throws as extract_entry does.
    entry_outcome decode_entry(int k, entry_output& output, entry_workspace& workspace,
                               const stop_check& stop) const;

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
    // same order and the same first failure as on one. Throws bresk_error
    // for the first entry that fails; a damaged entry is written all the
    // same and reported to the observer. Once `stop` is set no entry starts,
    // the running ones give up, and no entry not yet reported leaves a file:
    // the run ends `stopped`.
    extraction_end extract_all(const std::string& base_name, extract_observer& observer,
                               const stop_flag& stop, unsigned threads = 1) const;

    std::int32_t total_count() const { return total_count_; }
    const std::vector<std::unique_ptr<bresk_block>>& blocks() const { return blocks_; }
    const archive_file& file() const { return *file_; }

private:
    void read_directory(std::ostream& report);
    // Where the walk stands, for the message of a walk that fails.
    struct walk_place {
        int block = 0;               // the block being read, or whose link is followed
        bool past_any_file = false;  // its link leads where no file reaches
    };
    void walk_chain(std::ostream& report, walk_tally& tally, walk_place& place);

    std::unique_ptr<archive_file> file_;
    std::int32_t total_count_ = 0;
    std::vector<std::unique_ptr<bresk_block>> blocks_;
};
