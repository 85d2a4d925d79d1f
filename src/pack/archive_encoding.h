// archive_encoding.h: the two on-disk records written back, little-endian,
// the inverse of decode_block_header and decode_data_header.
#pragma once

#include "bresk_format.h"

void encode_block_header(const bresk_block_header& header, unsigned char (&raw)[BLOCK_HEADER_SIZE]);
void encode_data_header(const bresk_data_header& header, unsigned char (&raw)[DATA_HEADER_SIZE]);
