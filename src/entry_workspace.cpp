// entry_workspace.cpp: having a thread's windows once.
#include "entry_workspace.h"

#include <new>

// Construction allocates no window, so running out of memory for one shows up as obtain()
// returning false.
entry_workspace::entry_workspace(std::size_t input_size, std::size_t output_size,
                                 std::unique_ptr<stream_inflater> inflater)
    : input_size_(input_size), output_size_(output_size), inflater_(std::move(inflater))
{
}

bool entry_workspace::obtain()
{
    // A window already held is kept, so a call after a partial failure asks only for the missing
    // one.
    if (!input_)
        input_.reset(new (std::nothrow) unsigned char[input_size_]);
    if (!output_)
        output_.reset(new (std::nothrow) unsigned char[OUTPUT_HISTORY_SIZE + output_size_]);
    return input_ && output_;
}
