// fast_loop_bmi2.cpp: the fast loop compiled for processors with BMI2 (built
// with -mbmi2 where the compiler has it; used only where the processor says
// it has it).
#include "fast_loop.h"

#include "fast_loop_body.h"

template <class symbol>
fast_end decode_fast_bmi2(bit_reader& input, fast_output<symbol>& output, const std::uint32_t* litlen,
                          const std::uint32_t* distance)
{
    return fast_loop_body<false>(input, output, litlen, distance);
}

template fast_end decode_fast_bmi2<unsigned char>(bit_reader&, fast_output<unsigned char>&, const std::uint32_t*,
                                                  const std::uint32_t*);
template fast_end decode_fast_bmi2<std::uint16_t>(bit_reader&, fast_output<std::uint16_t>&, const std::uint32_t*,
                                                  const std::uint32_t*);
