// new_archive.cpp: placing blocks, entries and their headers in the new
// archive, and writing them at their positions.
#include "new_archive.h"

#include "archive_encoding.h"

// Appends the new archive at end_ and goes back to fill the gap left before each block's data with
// its header and table. start_entry() opens blocks up to the entry's own, end_entry() collects
// encoded headers in table_, and finish() closes what is left. Table rows match the data by order
// alone, so each start_entry() needs its writes and one end_entry() before the next.
new_archive::new_archive(output_file& output, const bresk_archive& original,
                         const unsigned char (&preamble)[PREAMBLE_SIZE])
    : output_(output), original_(original)
{
    write(preamble, sizeof preamble);
}

void new_archive::write(const unsigned char* bytes, std::size_t size)
{
    output_.write_at(end_, bytes, size);
    end_ += size;
}

void new_archive::open_block(int block)
{
    open_block_ = block;
    block_position_ = end_;
    const auto count = static_cast<std::uint64_t>(original_.blocks()[static_cast<std::size_t>(block)]->count());
    // The data region follows the header and a table of `count` entries;
    // both are written once the region is.
    end_ += BLOCK_HEADER_SIZE + DATA_HEADER_SIZE * count;
    table_.clear();
}

void new_archive::close_block()
{
    const bresk_block& block = *original_.blocks()[static_cast<std::size_t>(open_block_)];
    bresk_block_header header = block.header();
    const bool last = static_cast<std::size_t>(open_block_) + 1 == original_.blocks().size();
    // end_ is now just past this block's data, where open_block() puts the next header.
    header.next_block = last ? 0 : end_;
    header.data_block =
        block_position_ + BLOCK_HEADER_SIZE + DATA_HEADER_SIZE * static_cast<std::uint64_t>(block.count());
    unsigned char raw[BLOCK_HEADER_SIZE];
    encode_block_header(header, raw);
    output_.write_at(block_position_, raw, sizeof raw);
    if (!table_.empty())
        output_.write_at(block_position_ + BLOCK_HEADER_SIZE, table_.data(), table_.size());
}

void new_archive::start_entry(int block, const unsigned char (&prefix)[ENTRY_PREFIX_SIZE])
{
    // One block at a time, so that a block without entries gets its header too: going from block 0
    // to 2 closes 0, opens and closes 1, then opens 2.
    while (open_block_ < block) {
        if (open_block_ >= 0)
            close_block();
        open_block(open_block_ + 1);
    }
    write(prefix, sizeof prefix);
}

void new_archive::end_entry(const bresk_data_header& header)
{
    unsigned char raw[DATA_HEADER_SIZE];
    encode_data_header(header, raw);
    table_.insert(table_.end(), raw, raw + sizeof raw);
}

void new_archive::finish()
{
    const int last = static_cast<int>(original_.blocks().size()) - 1;
    // Where no entry came at all, this starts from -1 and still lays out every block.
    while (open_block_ < last) {
        if (open_block_ >= 0)
            close_block();
        open_block(open_block_ + 1);
    }
    if (open_block_ >= 0)
        close_block();
}
