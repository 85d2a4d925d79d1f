// fast_loop.cpp: the fast loop for every processor, on its own paths or the
// portable ones, into bytes and into a chunk's symbols.
#include "fast_loop.h"

#include "fast_loop_body.h"

template <bool portable, class symbol>
fast_end decode_fast(bit_reader& input, fast_output<symbol>& output, const std::uint32_t* litlen,
                     const std::uint32_t* distance)
{
    return fast_loop_body<portable>(input, output, litlen, distance);
}

template <class symbol>
fast_loop<symbol> fast_loop_for(processor_paths paths)
{
    if (paths == processor_paths::portable)
        return decode_fast<true, symbol>;
#ifdef BRESK_BMI2_LOOP
    if (paths == processor_paths::best && processor_has_bmi2())
        return decode_fast_bmi2<symbol>;
#endif
    return decode_fast<false, symbol>;
}

template fast_loop<unsigned char> fast_loop_for<unsigned char>(processor_paths);
template fast_loop<std::uint16_t> fast_loop_for<std::uint16_t>(processor_paths);
