// standard_output.h: the report's way to standard output: buffered, written
// with the system's own write, and a failure remembered instead of ending
// the run, so that extraction goes on when nobody reads the report.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

class standard_output_buffer : public std::streambuf {
public:
    standard_output_buffer();
    ~standard_output_buffer() override;

    // Writes out what is buffered. Returns false once any write has failed.
    bool flush();
    bool failed() const { return !cause_.empty(); }
    // The system's word for the first failed write.
    const std::string& cause() const { return cause_; }

protected:
    int_type overflow(int_type byte) override;
    std::streamsize xsputn(const char* bytes, std::streamsize size) override;
    int sync() override;

private:
    void write_out(const char* bytes, std::size_t size);

    char buffer_[1 << 16];
    std::string cause_;
};
