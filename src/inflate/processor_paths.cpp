// processor_paths.cpp: the process-wide choice, read once per inflate and
// per checksum call, and what the processor has.
#include "processor_paths.h"

#include <atomic>

namespace {
std::atomic<processor_paths> forced{processor_paths::best};
}  // namespace

processor_paths forced_paths() { return forced.load(std::memory_order_relaxed); }

void force_paths(processor_paths paths) { forced.store(paths, std::memory_order_relaxed); }

bool processor_has_bmi2()
{
#if defined(BRESK_BMI2_LOOP) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("bmi2");
    return has;
#else
    return false;
#endif
}

bool processor_has_avx2()
{
#if defined(BRESK_AVX2_ADLER) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}
