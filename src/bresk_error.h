// bresk_error.h: the error codes, the exit statuses they end a run with, and
// the one error type that carries a failure from where it happens to `main`.
#pragma once

#include <stdexcept>
#include <string>

enum bresk_error_code : int {
    ERR_OPEN_FAILED = -1,    // a file cannot be opened for reading or writing
    ERR_BAD_ARCHIVE = -2,    // the archive ends early, loops, or holds an invalid size
    ERR_OUT_OF_MEMORY = -3,  // a memory request failed
    ERR_WRITE_FAILED = -4,   // an output file could not be written or closed
};

// Exit statuses of the program. 1 is not an error code: the run completed,
// but at least one entry's compressed data was damaged.
enum bresk_exit_status : int {
    EXIT_OK = 0,
    EXIT_DAMAGED_ENTRIES = 1,
    EXIT_BAD_ARCHIVE = 2,
    EXIT_OPEN_FAILED = 3,
    EXIT_OUT_OF_MEMORY = 4,
    EXIT_WRITE_FAILED = 5,
};

int exit_status_for(int error_code);

// Carries what `main` needs to end the run: the code (and its exit status),
// the file concerned and the cause in words. what() is "<path>: <cause>".
class bresk_error : public std::runtime_error {
public:
    // `retryable` false: trying the same work again could not give the
    // result of a first try (a FIFO or a device already written part-way).
    bresk_error(int code, std::string path, std::string cause, bool retryable = true);

    int code() const { return code_; }
    bool retryable() const { return retryable_; }
    int exit_status() const { return exit_status_for(code_); }
    const std::string& path() const { return path_; }
    const std::string& cause() const { return cause_; }

private:
    int code_;
    std::string path_;
    std::string cause_;
    bool retryable_;
};
