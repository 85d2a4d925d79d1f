// inflater_choice.h: the inflater that entries go through in this build.
#pragma once

#include "inflate/inflate_io.h"

#include <memory>

// The program's own, or zlib's in the build made with BRESK_INFLATE_WITH_ZLIB;
// its working memory is had later, by prepare().
std::unique_ptr<stream_inflater> make_built_in_inflater();
