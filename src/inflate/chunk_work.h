// chunk_work.h: what a helper does with one chunk: decode it from the
// first block found in it, put the true bytes in place of its markers and
// sum them, or write them at their offset (chunk_helpers.h orders the work).
#pragma once

#include "chunk_helpers.h"

// The chunk's compressed bytes read and decoded into its symbols from the
// first block found in it; on any failure it stays `failed`, left to the
// entry's thread, which reads these bytes again itself.
void decode_chunk(chunk_helpers::slot& chunk, chunk_decoder& decoder, const chunking& how);

// A taken chunk's symbols narrowed to its true bytes, with their Adler-32.
void resolve_chunk(chunk_helpers::slot& chunk);

// A resolved chunk's bytes at their offset in its sink; a failure is kept
// in the chunk for the entry's thread.
void write_chunk(chunk_helpers::slot& chunk);
