// walk_report.h: the report of the walk, a line or a few for every count,
// header and link it reads, in the words and layout that scripts read.
#pragma once

#include "bresk_format.h"

#include <cstdint>
#include <ostream>

void report_total_count(std::ostream& report, std::int32_t total_count);
// The block header's fields, then the sizes of the records as this build
// lays them out.
void report_block_header(std::ostream& report, const bresk_block_header& header);
// Header `j` (from 0) of a block's `count`.
void report_data_header(std::ostream& report, std::int32_t j, std::int32_t count, const bresk_data_header& entry);
// After a block: whether the chain ends with it. The words carry no line
// break of their own; the next block's lines follow them directly.
void report_block_end(std::ostream& report, bool last);
