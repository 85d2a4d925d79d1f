// parallel_inflate.h: one large zlib stream inflated on several threads with
// exactly the result of one: helper threads decode chunks of the compressed
// stream without the output before them (chunk_decoder.h), and the entry's
// own thread takes each chunk only where it starts at the very bit where the
// stream's decoding really stands, inflating everything else itself.
#pragma once

#include "chunk_helpers.h"
#include "deflate_inflater.h"
#include "inflate_io.h"
#include "stop_flag.h"

#include <cstddef>
#include <cstdint>

// How many chunks a stream posted to helpers, how many of them it took, and
// how often its thread paused.
struct chunk_tally {
    std::size_t posted = 0;
    std::size_t taken = 0;
    std::size_t paused = 0;  // times the entry's thread paused to post or meet one
};

// Inflates `in_size` bytes of `source` into a room of `out_size` bytes,
// passed on to `sink` in order, with the result and bytes of
// `inflater.inflate()` (and so of zlib's `uncompress`), `stop` asked
// between windows and chunks. The chunks of a stream of at least
// `how().smallest_stream` bytes go to `helpers`, with `windows` the entry's
// own for what its thread inflates itself; `tally`, where given, counts them.
inflate_result inflate_in_chunks(deflate_inflater& inflater, const positioned_source& source,
                                 std::uint64_t in_size, byte_sink& sink, std::uint64_t out_size,
                                 const inflate_windows& windows, const stop_check* stop, chunk_helpers& helpers,
                                 chunk_tally* tally = nullptr);
