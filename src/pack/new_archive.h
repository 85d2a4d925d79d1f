// new_archive.h: the new archive laid out plainly, as it is written: the
// preamble, then block after block its header, its entry table and its data
// region, each entry's 12 bytes and stored bytes back to back.
#pragma once

#include "bresk_archive.h"
#include "output_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class new_archive {
public:
    // Writes into `output`, a new regular file, the blocks of `original`
    // with `preamble` (its 40 bytes) before them. An entry's bytes go at
    // the end of what is written; a block's header and table go to their
    // place once its last entry is in, when the next block's position is
    // known.
    new_archive(output_file& output, const bresk_archive& original, const unsigned char (&preamble)[PREAMBLE_SIZE]);

    // Starts the next entry, of block `block` (blocks counted in chain
    // order): the blocks before it are closed. Entries come in order.
    void start_entry(int block, const unsigned char (&prefix)[ENTRY_PREFIX_SIZE]);
    // Appends stored bytes of the current entry.
    void write(const unsigned char* bytes, std::size_t size);
    // Ends the current entry, whose header in the new archive is `header`.
    void end_entry(const bresk_data_header& header);
    // Closes the blocks that are left, the last one ending the chain.
    void finish();

    // The bytes written so far, which is also the position of the next one.
    std::uint64_t size() const { return end_; }

private:
    void open_block(int block);
    void close_block();

    output_file& output_;
    const bresk_archive& original_;
    std::uint64_t end_ = 0;
    int open_block_ = -1;               // the block whose entries are being written, -1 before the first
    std::uint64_t block_position_ = 0;  // of its header
    std::vector<unsigned char> table_;  // its entry headers, encoded
};
