// fast_loop.cpp: the fast loop for every processor, on its own paths or the
// portable ones.
#include "fast_loop.h"

#include "fast_loop_body.h"

// Instantiates the shared loop body for both ways of loading input and picks between the builds at
// run time.
template <bool portable>
fast_end decode_fast(bit_reader& input, fast_output& output, const std::uint32_t* litlen,
                     const std::uint32_t* distance)
{
    return fast_loop_body<portable>(input, output, litlen, distance);
}

// The template is defined only in this source file, so other files can link to it only through
// these explicit instantiations.
template fast_end decode_fast<false>(bit_reader&, fast_output&, const std::uint32_t*, const std::uint32_t*);
template fast_end decode_fast<true>(bit_reader&, fast_output&, const std::uint32_t*, const std::uint32_t*);

fast_loop fast_loop_for(processor_paths paths)
{
    if (paths == processor_paths::portable)
        return decode_fast<true>;
#ifdef BRESK_BMI2_LOOP
    // Without BMI2 in the processor, even `best` falls through to decode_fast<false>.
    if (paths == processor_paths::best && processor_has_bmi2())
        return decode_fast_bmi2;
#endif
    return decode_fast<false>;
}
