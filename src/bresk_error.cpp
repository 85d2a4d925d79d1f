// bresk_error.cpp: the error type and the exit status of each error code.
#include "bresk_error.h"

#include <utility>

int exit_status_for(int error_code)
{
    switch (error_code) {
    case ERR_OPEN_FAILED: return EXIT_OPEN_FAILED;
    case ERR_BAD_ARCHIVE: return EXIT_BAD_ARCHIVE;
    case ERR_OUT_OF_MEMORY: return EXIT_OUT_OF_MEMORY;
    case ERR_WRITE_FAILED: return EXIT_WRITE_FAILED;
    default: return EXIT_BAD_ARCHIVE;
    }
}

bresk_error::bresk_error(int code, std::string path, std::string cause, bool retryable)
    : std::runtime_error(path + ": " + cause), code_(code), path_(std::move(path)),
      cause_(std::move(cause)), retryable_(retryable)
{
}
