// bresk_archive.cpp: walking the chain of blocks: each block read, then
// reported, then planned; the report's words are walk_report.cpp's.
#include "bresk_archive.h"

#include "archive_file.h"
#include "walk_report.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

// The bytes that the walk has taken as preamble, headers, tables and entries.
// In an archive whose parts do not overlap this cannot pass the file's size;
// refusing it when it would bounds the memory and time of any walk by the
// size of the file, however its chain and data regions are laid over each
// other.
class walk_tally {
public:
    explicit walk_tally(const archive_file& file) : file_(file) {}

    // Takes `size` bytes at `position` as the part `what`. Throws when the
    // tally would pass the file's size.
    void take(std::uint64_t position, std::uint64_t size, const part_name& what)
    {
        if (size > file_.size() - taken_)
            throw bresk_error(ERR_BAD_ARCHIVE, file_.path(),
                              what.text() + " at " + hex(position) +
                                  " overlaps parts of the archive already read");
        taken_ += size;
    }

private:
    const archive_file& file_;
    std::uint64_t taken_ = 0;
};

bresk_archive::bresk_archive(const std::string& path, std::ostream& report)
    : file_(std::make_unique<archive_file>(path))
{
    read_directory(report);
}

bresk_archive::bresk_archive(int descriptor, const std::string& name, std::ostream& report)
    : file_(std::make_unique<archive_file>(descriptor, name))
{
    read_directory(report);
}

bresk_archive::~bresk_archive() = default;

void bresk_archive::read_directory(std::ostream& report)
{
    // The format has no signature: a file that fails in its first block
    // (its header, its entry table, its data or its link) is as likely not
    // an archive at all (an empty file, a .zip, a program, a text) as a
    // damaged one, and so is one that points where no file can reach; the
    // line says so. A later block's fault is an archive's damage.
    walk_tally tally(*file_);
    walk_place place;
    try {
        walk_chain(report, tally, place);
    } catch (const bresk_error& error) {
        if (error.code() != ERR_BAD_ARCHIVE ||
            !(place.block == 0 || place.past_any_file || file_->refused_a_place_no_file_has()))
            throw;
        throw bresk_error(error.code(), error.path(), error.cause() + " (not a .bresk archive?)");
    }
}

void bresk_archive::walk_chain(std::ostream& report, walk_tally& tally, walk_place& place)
{
    const part_name preamble{"preamble"};
    unsigned char raw_count[4];
    file_->require(TOTAL_COUNT_OFFSET, sizeof raw_count, preamble);
    file_->read_exactly(TOTAL_COUNT_OFFSET, raw_count, sizeof raw_count, preamble);
    total_count_ = to_signed32(from_le32(raw_count));
    report_total_count(report, total_count_);
    const std::uint64_t rest = TOTAL_COUNT_OFFSET + sizeof raw_count;
    file_->require(rest, PREAMBLE_SIZE - rest, preamble);
    tally.take(0, PREAMBLE_SIZE, preamble);

    // Positions of the block headers read so far: a link back to one of them
    // would walk the same blocks for ever.
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t position = FIRST_BLOCK_OFFSET;
    std::int32_t remaining = total_count_;
    for (;;) {
        visited.insert(position);
        place.block = static_cast<int>(blocks_.size());
        const std::int32_t count = remaining <= MAX_BLOCK_ENTRIES ? remaining : MAX_BLOCK_ENTRIES;
        auto block = std::make_unique<bresk_block>(*file_, static_cast<int>(blocks_.size()), count);
        block->read_block(position, report, tally);
        remaining -= count;
        const std::uint64_t next = block->header().next_block;
        const int number = block->number();
        entry_count_ += static_cast<std::size_t>(block->count());
        for (const bresk_data_header& header : block->entries())
            output_bytes_ += planned_output_size(header);
        blocks_.push_back(std::move(block));

        if (next == 0) {
            report_block_end(report, true);
            return;
        }
        place.past_any_file = next > MAX_SEEKABLE_POSITION;
        if (place.past_any_file)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              "block " + std::to_string(number) + " links to " + hex(next) +
                                  ", a position no file can have");
        if (visited.count(next) != 0)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              "the chain of blocks loops: block " + std::to_string(number) +
                                  " links back to the block at " + hex(next));
        position = next;
        report_block_end(report, false);
    }
}

bresk_block::bresk_block(archive_file& file, int number, std::int32_t count)
    : file_(&file), number_(number), count_(count)
{
}

void bresk_block::read_block(std::uint64_t position, std::ostream& report, walk_tally& tally)
{
    read_header(position, tally);
    report_block_header(report, header_);
    if (count_ < 0)
        throw bresk_error(ERR_BAD_ARCHIVE, file_->path(), "invalid entry count " + std::to_string(count_));
    // A table that ends early reports every header it holds whole.
    const std::exception_ptr cut = read_entry_table(position + BLOCK_HEADER_SIZE, tally);
    for (std::size_t j = 0; j < entries_.size(); ++j)
        report_data_header(report, static_cast<std::int32_t>(j), count_, entries_[j]);
    if (cut)
        std::rethrow_exception(cut);
    plan_entries(tally);
}

void bresk_block::read_header(std::uint64_t position, walk_tally& tally)
{
    const part_name block_header{"header", number_};
    unsigned char raw_header[BLOCK_HEADER_SIZE];
    file_->require(position, sizeof raw_header, block_header);
    file_->read_exactly(position, raw_header, sizeof raw_header, block_header);
    tally.take(position, BLOCK_HEADER_SIZE, block_header);
    header_ = decode_block_header(raw_header);
}

std::exception_ptr bresk_block::read_entry_table(std::uint64_t table_start, walk_tally& tally)
{
    // Read in one piece, as much of it as the file holds. At most 100
    // headers: 3400 bytes.
    const part_name table{"entry table", number_};
    unsigned char raw_table[MAX_BLOCK_ENTRIES * DATA_HEADER_SIZE];
    const std::size_t table_size = static_cast<std::size_t>(count_) * DATA_HEADER_SIZE;
    const std::uint64_t in_file = file_->size() - table_start;  // the header ends inside the file
    const std::size_t got = file_->read_some(
        table_start, raw_table, static_cast<std::size_t>(std::min<std::uint64_t>(table_size, in_file)), table);
    entries_.reserve(static_cast<std::size_t>(count_));
    try {
        for (std::int32_t j = 0; j < count_; ++j) {
            const std::size_t at = static_cast<std::size_t>(j) * DATA_HEADER_SIZE;
            file_->require(table_start + at, DATA_HEADER_SIZE, table);
            if (got - std::min(got, at) < DATA_HEADER_SIZE)
                file_->throw_cut(table_start + at, DATA_HEADER_SIZE, table);
            tally.take(table_start + at, DATA_HEADER_SIZE, table);
            unsigned char raw_entry[DATA_HEADER_SIZE];
            std::memcpy(raw_entry, raw_table + at, sizeof raw_entry);
            entries_.push_back(decode_data_header(raw_entry));
        }
    } catch (const bresk_error&) {
        return std::current_exception();
    }
    return nullptr;
}

void bresk_block::plan_entries(walk_tally& tally)
{
    // Where each entry's bytes lie is checked against the file now, so that
    // no hostile size is ever allocated or read. An entry of stored size 0
    // needs nothing of the file, not even its 12-byte prefix.
    const std::uint64_t region = header_.data_block;
    std::uint64_t offset = 0;  // in the region, at most 100 * (12 + 2^31)
    extents_.resize(static_cast<std::size_t>(count_));
    for (std::int32_t k = 0; k < count_; ++k) {
        const std::int32_t size = entries_[static_cast<std::size_t>(k)].compressed_size;
        entry_extent& extent = extents_[static_cast<std::size_t>(k)];
        extent.position = region + offset + ENTRY_PREFIX_SIZE;  // wraps only where unused
        if (size == 0) {
            offset += ENTRY_PREFIX_SIZE;
            continue;
        }
        const part_name what{"data", number_, k};
        file_->require(region, ENTRY_PREFIX_SIZE, what, offset);
        tally.take(region + offset, ENTRY_PREFIX_SIZE, what);
        offset += ENTRY_PREFIX_SIZE;
        if (size < 0)
            throw bresk_error(ERR_BAD_ARCHIVE, file_->path(),
                              entry_label(k, number_) + " has an invalid stored size " + std::to_string(size));
        file_->require(region, static_cast<std::uint64_t>(size), what, offset);
        tally.take(region + offset, static_cast<std::uint64_t>(size), what);
        extent.size = static_cast<std::uint32_t>(size);
        offset += static_cast<std::uint64_t>(size);
    }
}

entry_order::entry_order(const std::vector<std::unique_ptr<bresk_block>>& blocks) : blocks_(blocks)
{
    for (const auto& block : blocks) {
        starts_.push_back(count_);
        count_ += static_cast<std::size_t>(block->count());
    }
}

std::pair<const bresk_block*, int> entry_order::entry(std::size_t index) const
{
    // The last block that starts at or before `index` holds it: a block
    // without entries starts where the next one does.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), index);
    const auto number = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return {blocks_[number].get(), static_cast<int>(index - starts_[number])};
}
