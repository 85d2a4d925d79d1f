// inflater_choice.cpp: the build's inflater; zlib's only where the build
// links the reference library.
#include "inflater_choice.h"

#ifdef BRESK_INFLATE_WITH_ZLIB
#include "zlib_reference.h"
#else
#include "inflate/deflate_inflater.h"
#endif

std::unique_ptr<stream_inflater> make_built_in_inflater()
{
#ifdef BRESK_INFLATE_WITH_ZLIB
    return std::make_unique<zlib_inflater>();
#else
    return std::make_unique<deflate_inflater>();
#endif
}
