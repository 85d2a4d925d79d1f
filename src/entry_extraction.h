// entry_extraction.h: one entry of the plan written to its file: its stored
// bytes read a window at a time and copied, or inflated through the thread's
// windows, the file whole before it takes its name.
#pragma once

#include "bresk_archive.h"
#include "inflate/inflate_io.h"
#include "stop_flag.h"

#include <atomic>
#include <cstdint>
#include <string>

class byte_sink;
class entry_workspace;
class written_file;

// How an entry came out: what extraction tells its caller about every entry
// it has written, and what the fuzz target compares.
struct written_entry {
    std::string file_name;
    int block_number = 0;  // chain order, from 0
    int entry_number = 0;  // within the block, from 0
    std::uint64_t bytes_written = 0;
    bool inflated = false;                            // false when the entry was stored as is
    inflate_result inflation{inflate_status::ok, 0};  // meaningful when inflated
    std::uint64_t original_size = 0;
    bool stopped = false;  // the stop check said so; nothing of the entry stands
};

// Writes entry k of `block` to the file `file_name` through the windows of
// `workspace`, asking `stop` before it starts and between windows; `written`
// gets what a complete entry left (a replacement of an existing file waits
// beside it for put_in_place()). A stopped or failed entry leaves no file
// and what stood at the name as it was. Throws bresk_error when the entry is
// invalid, memory cannot be had, the archive shrank, or the file cannot be
// created or written. The bytes written are added to `progress`, where
// given, as they go. `listed_free`: the output folder's listing showed
// nothing at the name (see output_file).
written_entry extract_entry(const bresk_block& block, int k, const std::string& file_name,
                            entry_workspace& workspace, const stop_check& stop, written_file& written,
                            std::atomic<std::uint64_t>* progress = nullptr, bool listed_free = false);

// Copies or inflates entry k of `block` into `output`, reading its stored
// bytes a window at a time. A failed inflate keeps what the stream produced
// and extends the output with zeros to the original size; a stream that
// ended early gives fewer bytes. Throws as extract_entry does; the entry's
// original size must have been checked (check_original_size).
written_entry decode_entry(const bresk_block& block, int k, byte_sink& output, entry_workspace& workspace,
                           const stop_check& stop);

// Throws bresk_error unless a compressed entry's original size is a size;
// an entry stored as is has only its stored size.
void check_original_size(const bresk_block& block, int k);
