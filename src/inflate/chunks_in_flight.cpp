// chunks_in_flight.cpp: the posted chunks' order, and their way back to the
// helpers.
#include "chunks_in_flight.h"

#include <algorithm>
#include <new>

// Keeps one stream's chunks in a single array, the taken ones in front of the unjudged, with
// taken_ as the border, so taking a chunk only moves the border. Chunks abandoned while a helper
// runs them wait in left_ until done. ready() must be checked before push(), which tests no
// bounds.
chunks_in_flight::chunks_in_flight(chunk_helpers& helpers, std::size_t most) : helpers_(helpers)
{
    posted_.reset(new (std::nothrow) posted[most]);
    left_.reset(new (std::nothrow) chunk_helpers::slot*[most]);
    capacity_ = posted_ && left_ ? most : 0;
}

chunks_in_flight::~chunks_in_flight()
{
    while (size_ != 0)
        drop(0);
    for (std::size_t i = 0; i < left_size_; ++i) {
        helpers_.wait(left_[i]);
        helpers_.give_back(left_[i]);
    }
}

void chunks_in_flight::wait_for_either() const
{
    // With none taken, oldest() would be the unjudged chunk itself.
    if (taken_ != 0)
        helpers_.wait_either(unjudged().chunk, oldest().chunk);
    else
        helpers_.wait(unjudged().chunk);
}

void chunks_in_flight::take_unjudged(std::uint32_t gap_adler, std::uint64_t gap_size)
{
    posted_[taken_].gap_adler = gap_adler;
    posted_[taken_].gap_size = gap_size;
    ++taken_;
}

void chunks_in_flight::abandon_unjudged()
{
    chunk_helpers::slot* const chunk = posted_[taken_].chunk;
    if (helpers_.give_up_on(chunk))
        helpers_.give_back(chunk);
    else
        left_[left_size_++] = chunk;
    forget(taken_);
}

void chunks_in_flight::give_back_left()
{
    for (std::size_t i = 0; i < left_size_;) {
        if (!helpers_.done(left_[i])) {
            ++i;
            continue;
        }
        helpers_.give_back(left_[i]);
        // The last entry fills the hole and i stays, so the moved one is tested too: of three,
        // with the first done, the third is looked at next.
        left_[i] = left_[--left_size_];
    }
}

chunk_helpers::slot& chunks_in_flight::resolved_oldest()
{
    helpers_.wait(posted_[0].chunk);
    return *posted_[0].chunk;
}

void chunks_in_flight::drop(std::size_t at)
{
    chunk_helpers::slot* chunk = posted_[at].chunk;
    if (!helpers_.withdraw(chunk))
        helpers_.wait(chunk);
    helpers_.give_back(chunk);
    forget(at);
}

void chunks_in_flight::forget(std::size_t at)
{
    std::move(posted_.get() + at + 1, posted_.get() + size_, posted_.get() + at);
    --size_;
    // With 2 taken of 5, forgetting 0 leaves 1 of 4; forgetting 2, the first unjudged, leaves 2 of
    // 4.
    if (at < taken_)
        --taken_;
}
