// output_file.h: writing one entry's file: created only when it is not the
// archive itself, written in bounded pieces, every write and the close checked.
#pragma once

#include "platform.h"
#include "stop_flag.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Where an entry's bytes go: its file, or memory where a test or the fuzz
// target wants them.
class entry_output {
public:
    virtual ~entry_output() = default;
    virtual void write(const unsigned char* bytes, std::size_t size) = 0;
    // Extends the output with zeros to `size` bytes. Returns false when
    // `stop` asked it to give up first.
    virtual bool extend_to(std::uint64_t size, const stop_check& stop) = 0;
};

class output_file : public entry_output {
public:
    // Creates `name`, or cuts an existing file of that name to nothing, after
    // making sure it is not the archive being read (through a link or another
    // name). Throws bresk_error: ERR_OPEN_FAILED.
    output_file(const std::string& name, const file_identity& archive);
    // Closes the file if close() was not reached; the file stays.
    ~output_file() override;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Each throws bresk_error (ERR_WRITE_FAILED) with the system's cause.
    void write(const unsigned char* bytes, std::size_t size) override;
    // A hole where the file system keeps them; written zeros on a FIFO or
    // a device.
    bool extend_to(std::uint64_t size, const stop_check& stop) override;
    void close();
    // Closes without a word, for a file about to be removed.
    void close_quietly();

    std::uint64_t written() const { return written_; }

private:
    [[noreturn]] void fail(const char* doing) const;

    std::string name_;
    int descriptor_ = -1;
    bool regular_ = false;
    std::uint64_t written_ = 0;
};
