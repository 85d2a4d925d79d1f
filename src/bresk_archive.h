// bresk_archive.h: the walk of a .bresk archive: its chain of blocks read and
// reported header by header, which yields the plan of every entry, its
// header and where its stored bytes lie, for extraction to follow.
#pragma once

#include "bresk_error.h"
#include "bresk_format.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class archive_file;
class walk_tally;

// Where an entry's stored bytes lie in the archive, as the walk found them.
struct entry_extent {
    std::uint64_t position = 0;  // absolute, behind the entry's 12-byte prefix
    std::uint32_t size = 0;      // the entry's compressed_size, checked not negative
};

class bresk_block {
public:
    bresk_block(archive_file& file, int number, std::int32_t count);

    // Reads the block with its header at `position`: the header and the
    // entry-header table, reporting them, and checks where every entry's
    // stored bytes lie, without reading them; `tally` counts what the walk
    // took of the file. Throws bresk_error on a truncated or invalid block.
    void read_block(std::uint64_t position, std::ostream& report, walk_tally& tally);

    int number() const { return number_; }
    std::int32_t count() const { return count_; }
    const bresk_block_header& header() const { return header_; }
    const std::vector<bresk_data_header>& entries() const { return entries_; }
    const std::vector<entry_extent>& extents() const { return extents_; }
    const archive_file& file() const { return *file_; }

private:
    void read_header(std::uint64_t position, walk_tally& tally);
    // As many entry headers as the file holds whole, up to `count_`; the
    // failure that stopped it early, if any, for after they are reported.
    std::exception_ptr read_entry_table(std::uint64_t table_start, walk_tally& tally);
    void plan_entries(walk_tally& tally);

    archive_file* file_;  // the archive's file, not owned
    int number_;          // position in the chain, from 0; names the output files
    std::int32_t count_;
    bresk_block_header header_{};
    std::vector<bresk_data_header> entries_;
    std::vector<entry_extent> extents_;
};

// Entry number i of the whole archive, counted over the blocks in chain
// order, and back.
class entry_order {
public:
    explicit entry_order(const std::vector<std::unique_ptr<bresk_block>>& blocks);

    std::size_t count() const { return count_; }
    // The block and the entry in it of number `index` (below count()).
    std::pair<const bresk_block*, int> entry(std::size_t index) const;
    // The number of entry k of the block at `block` in the chain.
    std::size_t index(std::size_t block, int k) const { return starts_[block] + static_cast<std::size_t>(k); }

private:
    const std::vector<std::unique_ptr<bresk_block>>& blocks_;
    std::vector<std::size_t> starts_;  // of each block's first entry
    std::size_t count_ = 0;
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

    std::int32_t total_count() const { return total_count_; }
    const std::vector<std::unique_ptr<bresk_block>>& blocks() const { return blocks_; }
    const archive_file& file() const { return *file_; }
    // The entries of every block, and the bytes their files will get in all
    // (planned_output_size of each).
    std::size_t entry_count() const { return entry_count_; }
    std::uint64_t output_bytes() const { return output_bytes_; }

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
    std::size_t entry_count_ = 0;
    std::uint64_t output_bytes_ = 0;
};
