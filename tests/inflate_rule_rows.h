// inflate_rule_rows.h: the table of crafted zlib streams, one row for every
// rule zlib's inflater enforces (or for its edge), each with zlib's verdict
// at some rooms: made in test_inflate_rules.cpp, which holds the ordinary
// decoder to it, and taken by test_parallel_inflate.cpp, which holds the
// chunked path to it inside large streams.
#pragma once

#include "test_support.h"

#include <cstddef>
#include <string>
#include <vector>

// A room standing for "more than the stream can fill".
constexpr std::size_t AMPLE = ~std::size_t{0};

// What zlib gives at one room, as the row expects it: status and count from
// `uncompress`, the flags from zlib's windowed path.
struct verdict {
    std::size_t room;  // AMPLE: the row's ample room
    inflate_status status;
    std::size_t produced;
    bool check_failed = false;
    bool cut_short = false;
};

struct rule_row {
    std::string name;
    byte_vector stream;
    std::size_t size;               // what the stream means to produce: rooms are tried around it
    std::vector<verdict> verdicts;  // at least one; each verdict's room is tried too
};

// More than the row's stream can fill.
std::size_t ample_room(const rule_row& row);
// The rooms a row is tried at: none, one byte, around its size, ample, and
// each verdict's.
std::vector<std::size_t> rooms_of(const rule_row& row);
// Every row, made once.
const std::vector<rule_row>& rule_rows();
