// byte_doors.h: the doors an entry's bytes pass through on every step of
// their way: a source read in order, a source read at any offset, and a
// sink. The archive is such a source, the output file such a sink, and the
// inflater reads and writes through the same doors, so that nothing stands
// between them but what adds a step (a count, an offset).
#pragma once

#include "stop_flag.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Bytes in order. May throw; whoever reads lets the exception pass.
class byte_source {
public:
    virtual ~byte_source() = default;
    // Fills `into` with the next `size` bytes.
    virtual void read(unsigned char* into, std::size_t size) = 0;
};

// Bytes at any offset, from any thread. May throw.
class positioned_source {
public:
    virtual ~positioned_source() = default;
    // Fills `into` with `size` bytes from `offset`.
    virtual void read_at(std::uint64_t offset, unsigned char* into, std::size_t size) const = 0;
};

// A positioned source read in order from an offset on.
class source_from : public byte_source {
public:
    source_from(const positioned_source& source, std::uint64_t offset) : source_(source), offset_(offset) {}
    void read(unsigned char* into, std::size_t size) override
    {
        source_.read_at(offset_, into, size);
        offset_ += size;
    }

private:
    const positioned_source& source_;
    std::uint64_t offset_;
};

// Where bytes go: an entry's file, or memory where a test or a fuzz target
// wants them. May throw; whoever writes lets the exception pass.
class byte_sink {
public:
    virtual ~byte_sink() = default;
    virtual void write(const unsigned char* bytes, std::size_t size) = 0;
    // Whether write_at() may be used instead, for every byte: bytes at
    // their offset, from any thread.
    virtual bool positioned() const { return false; }
    virtual void write_at(std::uint64_t, const unsigned char*, std::size_t) {}
    // May have the disk space for the bytes up to `end` before they come;
    // what is had past the end written is given back at the end.
    virtual void reserve(std::uint64_t) {}
    // Appends up to `size` bytes of the file open at `descriptor`, from
    // `position` on, without their passing through this process; returns
    // how many were appended, 0 where none could be: the caller then writes
    // them itself, and meets whatever failure there is as it would anyway.
    virtual std::size_t copy_in(int, std::uint64_t, std::size_t) { return 0; }
    // Extends the output from `written` bytes, all that were put, to `size`
    // with zeros: written, with a look at `stop` every MiB; false when it
    // asked to give up first. A file makes a hole instead where it can.
    virtual bool extend_to(std::uint64_t written, std::uint64_t size, const stop_check& stop)
    {
        static const unsigned char zeros[1 << 16] = {};
        for (unsigned piece = 0; written < size; ++piece) {
            if (piece % 16 == 0 && stop && stop())
                return false;
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, sizeof zeros));
            write(zeros, part);
            written += part;
        }
        return true;
    }
};
