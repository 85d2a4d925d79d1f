// repack.h: a new archive made from an original and the files unpacked from
// it: every entry whose file changed takes the file's bytes, every other
// keeps its stored bytes, and everything the program does not interpret is
// kept as it stands.
#pragma once

#include "stop_flag.h"

#include <cstddef>
#include <cstdint>
#include <string>

// An entry that took the bytes of its file.
struct replaced_entry {
    std::string file_name;
    int block_number = 0;  // chain order, from 0
    int entry_number = 0;  // within the block, from 0
    std::int32_t old_original_size = 0;
    std::int32_t old_stored_size = 0;
    std::int32_t new_original_size = 0;
    std::int32_t new_stored_size = 0;
};

class repack_observer {
public:
    virtual ~repack_observer() = default;
    // Every replaced entry, in entry order, on the caller's thread.
    virtual void entry_replaced(const replaced_entry& entry) = 0;
};

struct repack_summary {
    std::size_t entries = 0;
    std::size_t replaced = 0;
};

enum class repack_end { complete, stopped };

// The archives' layout is the original's chain, blocks, headers and
// uninterpreted bytes, placed plainly (see new_archive.h).
// Walks `original_path` as the unpacker does, then writes `new_path` from it
// and the files "<base_name>_b<i>_<k>.raw": where such a file is missing or
// holds exactly what its entry unpacks to, the entry's stored bytes are
// copied; else the file's bytes become the entry, stored as they are for a
// stored entry, compressed anew for a compressed one (stored where the
// stream would not be shorter). Compresses on up to `threads` threads, with
// the same archive on any number. The new archive is written beside its
// name and takes it only when whole; a stop (the run ends `stopped`) or a
// failure leaves nothing of it. Throws bresk_error.
repack_end repack(const std::string& original_path, const std::string& new_path, const std::string& base_name,
                  repack_observer& observer, const stop_flag& stop, unsigned threads, repack_summary& summary);
