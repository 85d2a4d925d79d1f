// archive_messages.cpp: the names of parts and places in messages.
#include "archive_messages.h"

#include <cinttypes>
#include <cstdio>

// Turns block and entry numbers and file positions into message text, leaving out part numbers
// that are negative.
std::string hex(std::uint64_t value)
{
    // The longest text, 0x with sixteen digits and the terminator, takes 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string entry_label(int entry, int block)
{
    return "entry " + std::to_string(entry) + " of block " + std::to_string(block);
}

std::string part_name::text() const
{
    if (block < 0)
        return kind;
    if (entry < 0)
        return std::string(kind) + " of block " + std::to_string(block);
    return std::string(kind) + " of " + entry_label(entry, block);
}
