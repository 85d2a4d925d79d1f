// entry_comparison.h: whether a file holds exactly what an entry of the
// original unpacks to, compared a window at a time as the entry is copied or
// inflated, never held whole.
#pragma once

#include "bresk_archive.h"
#include "entry_workspace.h"
#include "replacement_file.h"
#include "stop_flag.h"

#include <vector>

enum class comparison { same, differs, stopped };

// What entry k of `block` unpacks to is what bresk writes for it: a stored
// entry's stored bytes; a compressed entry's inflated bytes, and where the
// stream fails (damaged, or longer than the entry), the bytes it gave and
// zeros to the original size. `file_window` is the thread's window for the
// file's bytes. Throws bresk_error as extraction would for the entry (an
// invalid original size, a cut archive, no memory for the inflater) or for
// a file that cannot be read.
comparison compare_with_entry(const bresk_block& block, int k, const replacement_file& file,
                              entry_workspace& workspace, std::vector<unsigned char>& file_window,
                              const stop_check& stop);
