// adler32.h: the Adler-32 checksum (RFC 1950 8.2) that ends a zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of `size` more bytes after those that gave `adler`; a stream
// starts from 1.
std::uint32_t update_adler32(std::uint32_t adler, const unsigned char* bytes, std::size_t size);
