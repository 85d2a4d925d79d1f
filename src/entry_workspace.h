// entry_workspace.h: what one extraction thread works with: an input window,
// an output window and an inflater, each had once and used for every entry
// the thread writes, so that memory follows the number of threads, never the
// archive or what an entry claims.
#pragma once

#include "inflate/inflate_io.h"
#include "inflater_choice.h"

#include <cstddef>
#include <memory>

class chunk_helpers;

// The windows' sizes: large enough that each read and write moves enough to
// cost little per byte, small enough that all threads together hold a few
// MiB. A stored entry is copied through the input window, which stays in a
// core's cache between the read and the write (on the stored workload that
// was a few percent faster than 1 MiB pieces); a compressed stream inflates
// to more than it takes, so its output window is larger.
constexpr std::size_t INPUT_WINDOW_SIZE = std::size_t{256} << 10;
constexpr std::size_t OUTPUT_WINDOW_SIZE = std::size_t{1} << 20;

class entry_workspace {
public:
    // The windows are had on first use; the sizes are for tests that want
    // many window boundaries in a small entry.
    explicit entry_workspace(std::size_t input_size = INPUT_WINDOW_SIZE,
                             std::size_t output_size = OUTPUT_WINDOW_SIZE,
                             std::unique_ptr<stream_inflater> inflater = make_built_in_inflater());

    // Has the windows, if not had yet. Returns false when the memory cannot
    // be had; then the bytes that were asked for are in memory_wanted().
    bool obtain();
    std::size_t memory_wanted() const { return input_size_ + OUTPUT_HISTORY_SIZE + output_size_; }

    // Valid once obtain() has succeeded. The output window has the history
    // that matches reach back into before it.
    inflate_windows windows() const
    {
        return {input_.get(), input_size_, output_.get() + OUTPUT_HISTORY_SIZE, output_size_};
    }
    stream_inflater& inflater() { return *inflater_; }
    // The run's helper threads, where a large stream may use them; null
    // where each stream is this thread's alone.
    chunk_helpers* helpers() const { return helpers_; }
    void share(chunk_helpers* helpers) { helpers_ = helpers; }

private:
    std::size_t input_size_;
    std::size_t output_size_;
    // Not cleared when had: what is read or inflated into them overwrites them.
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
    std::unique_ptr<stream_inflater> inflater_;
    chunk_helpers* helpers_ = nullptr;
};
