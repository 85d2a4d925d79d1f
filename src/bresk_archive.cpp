// bresk_archive.cpp: walking the chain of blocks with its report, which yields
// the plan of every entry: its header and where its stored bytes lie.
#include "bresk_archive.h"

#include "archive_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace {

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

}  // namespace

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
    report_line(report, "Found %d of files/chunks\n", total_count_);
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
        blocks_.push_back(std::move(block));

        if (next == 0) {
            report << "letzter block";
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
        report << "nicht letzter block";
    }
}

bresk_block::bresk_block(archive_file& file, int number, std::int32_t count)
    : file_(&file), number_(number), count_(count)
{
}

void bresk_block::read_block(std::uint64_t position, std::ostream& report, walk_tally& tally)
{
    const part_name block_header{"header", number_};
    unsigned char raw_header[BLOCK_HEADER_SIZE];
    file_->require(position, sizeof raw_header, block_header);
    file_->read_exactly(position, raw_header, sizeof raw_header, block_header);
    tally.take(position, BLOCK_HEADER_SIZE, block_header);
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

    // The table is read in one piece, as much of it as the file holds, and
    // its headers are then reported one at a time, so a table that ends early
    // reports every header it holds whole. At most 100 headers: 3400 bytes.
    const part_name table{"entry table", number_};
    const std::uint64_t table_start = position + BLOCK_HEADER_SIZE;
    unsigned char raw_table[MAX_BLOCK_ENTRIES * DATA_HEADER_SIZE];
    const std::size_t table_size = static_cast<std::size_t>(count_) * DATA_HEADER_SIZE;
    const std::uint64_t in_file = file_->size() - table_start;  // the header ends inside the file
    const std::size_t got = file_->read_some(
        table_start, raw_table, static_cast<std::size_t>(std::min<std::uint64_t>(table_size, in_file)), table);
    entries_.reserve(static_cast<std::size_t>(count_));
    for (std::int32_t j = 0; j < count_; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * DATA_HEADER_SIZE;
        file_->require(table_start + at, DATA_HEADER_SIZE, table);
        if (got - std::min(got, at) < DATA_HEADER_SIZE)
            file_->throw_cut(table_start + at, DATA_HEADER_SIZE, table);
        tally.take(table_start + at, DATA_HEADER_SIZE, table);
        unsigned char raw_entry[DATA_HEADER_SIZE];
        std::memcpy(raw_entry, raw_table + at, sizeof raw_entry);
        entries_.push_back(decode_data_header(raw_entry));
        const bresk_data_header& entry = entries_.back();
        report_line(report,
                    "header %d/%d:\n\tsize: %d/%d (compressed/original)\n\tUnknown 2: %d \n"
                    "\tUnknown 3: %d \n\tUnknown 4: %d \n\tHeader End: %d \n",
                    j + 1, count_, entry.compressed_size, entry.original_size,
                    static_cast<int>(entry.unknown2), entry.unknown3, entry.unknown4,
                    entry.header_end);
    }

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
                              entry_label(k, number_) + " has an invalid stored size " +
                                  std::to_string(size));
        file_->require(region, static_cast<std::uint64_t>(size), what, offset);
        tally.take(region + offset, static_cast<std::uint64_t>(size), what);
        extent.size = static_cast<std::uint32_t>(size);
        offset += static_cast<std::uint64_t>(size);
    }
}
