// archive_messages.h: how messages name the parts of an archive and the
// places in it.
#pragma once

#include <cstdint>
#include <string>

// Names a part of the archive in messages. The text is made only when a
// message needs it, not for every part read.
struct part_name {
    const char* kind;  // "preamble", "header", "entry table", "data"
    int block = -1;
    int entry = -1;  // for an entry's data

    std::string text() const;
};

// "entry K of block I"
std::string entry_label(int entry, int block);
// A position or size as "0x..." in lower-case hex.
std::string hex(std::uint64_t value);
