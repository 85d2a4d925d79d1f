// walk_report.cpp: the lines of the walk's report, each written in one piece.
#include "walk_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

// printf-style formatting into the report stream, one write per call.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void report_line(std::ostream& report, const char* format, ...)
{
    // The 512 bytes include the terminating null, so one call can carry at most 511 characters
    // into the report.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Gives the length the whole text needs, even when it was cut, or a negative value on an
    // error, which then writes nothing. A text needing 600 would return 600, and the cap below
    // brings that to 511.
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Every line format here fits the buffer; the cap only guards a mistake.
    if (length > 0)
        report.write(text, std::min<std::streamsize>(length, sizeof text - 1));
}

}  // namespace

void report_total_count(std::ostream& report, std::int32_t total_count)
{
    report_line(report, "Found %d of files/chunks\n", total_count);
}

void report_block_header(std::ostream& report, const bresk_block_header& header)
{
    // The casts give the variadic call the exact types its formats expect; a link of 0x1A0 prints
    // as 0x00000000000001A0.
    report_line(report,
                "Block Index %d\nnext block: 0x%016" PRIX64 "\ndata block: 0x%016" PRIX64
                "\nheader end: %08x\n",
                header.block_index, static_cast<std::uint64_t>(header.next_block),
                static_cast<std::uint64_t>(header.data_block), static_cast<unsigned>(header.header_end));
    // sizeof yields a std::size_t, which %d must not be given, hence the casts.
    report_line(report, "longlong=%d\nbresk_block_header=%d\nbresk_data_header=%d\n",
                static_cast<int>(sizeof(std::int64_t)), static_cast<int>(sizeof(bresk_block_header)),
                static_cast<int>(sizeof(bresk_data_header)));
}

void report_data_header(std::ostream& report, std::int32_t j, std::int32_t count, const bresk_data_header& entry)
{
    // Counted from 1 for the reader: j = 0 of 3 prints "header 1/3".
    report_line(report,
                "header %d/%d:\n\tsize: %d/%d (compressed/original)\n\tUnknown 2: %d \n"
                "\tUnknown 3: %d \n\tUnknown 4: %d \n\tHeader End: %d \n",
                j + 1, count, entry.compressed_size, entry.original_size, static_cast<int>(entry.unknown2),
                entry.unknown3, entry.unknown4, entry.header_end);
}

void report_block_end(std::ostream& report, bool last)
{
    // German for "last block" and "not last block".
    report << (last ? "letzter block" : "nicht letzter block");
}
