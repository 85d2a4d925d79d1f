// test_support.h: reading an archive built in memory through the real reader.
#pragma once

#include "archive_writer.h"
#include "archive_file.h"
#include "bresk_archive.h"
#include "run_program.h"

#include <memory>
#include <optional>
#include <sstream>
#include <string>

struct walk_result {
    std::string report;
    std::unique_ptr<bresk_archive> archive;  // null when the walk failed
    std::optional<bresk_error> error;
};

// Writes `archive` to a scratch file and reads it as the program would.
inline walk_result walk(const byte_vector& archive)
{
    scratch_directory directory;
    const std::string path = directory.file("test.bresk");
    write_bytes(path, archive);
    walk_result result;
    std::ostringstream report;
    try {
        result.archive = std::make_unique<bresk_archive>(path, report);
    } catch (const bresk_error& error) {
        result.error = error;
    }
    result.report = report.str();
    return result;
}

// The stored bytes that the walk located at `extent` of `archive`.
inline byte_vector stored_bytes_of(const byte_vector& archive, const entry_extent& extent)
{
    const auto start = archive.begin() + static_cast<std::ptrdiff_t>(extent.position);
    return byte_vector(start, start + static_cast<std::ptrdiff_t>(extent.size));
}

inline std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The first `size` bytes of `content`: a cut stream or archive.
inline byte_vector prefix(const byte_vector& content, std::size_t size)
{
    return byte_vector(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
}

inline byte_vector filled(std::size_t size, unsigned char value)
{
    return byte_vector(size, value);
}
