// extraction.h: every entry of the plan written on a pool of workers, their
// results taken in entry order, with the files, the calls and the first
// failure that one thread would give.
#pragma once

#include "bresk_archive.h"
#include "entry_extraction.h"
#include "stop_flag.h"

#include <cstdint>
#include <string>

class extract_observer {
public:
    virtual ~extract_observer() = default;
    // Every entry written, in entry order, on the caller's thread.
    virtual void entry_written(const written_entry& entry) = 0;
    // Now and then, a few times a second while entries are written (during
    // one long entry too): the bytes all entries have written so far.
    virtual void bytes_written(std::uint64_t total) { (void)total; }
};

enum class extraction_end { complete, stopped };

// Writes every entry of every block of `archive` to "<base>_b<i>_<k>.raw" on
// up to `threads` threads, with the same files, the same observer calls in
// the same order and the same first failure as on one. Throws bresk_error
// for the first entry that fails; a damaged entry is written all the same
// and reported to the observer. Once `stop` is set no entry starts, the
// running ones give up, and no entry not yet reported leaves a file: the
// run ends `stopped`.
extraction_end extract_all(const bresk_archive& archive, const std::string& base_name, extract_observer& observer,
                           const stop_flag& stop, unsigned threads = 1);
