// processor_paths.h: which of the inflater's paths it takes: the best this
// processor has (a fast loop built for BMI2, Adler-32 with AVX2, chosen at
// run time), the ones
// every processor of its kind has (SSE2 sums for Adler-32 on x86-64, one
// load for eight little-endian bytes), or the portable ones that every
// processor takes. The program takes the best; tests force the others too,
// so that each is held to zlib's results on every machine, not only on the
// processors that take it.
#pragma once

enum class processor_paths { best, baseline, portable };

processor_paths forced_paths();
// Affects inflates that start afterwards.
void force_paths(processor_paths paths);

// Whether the processor has BMI2, for the fast loop built for it, and AVX2,
// for Adler-32's; false where the build has no such code.
bool processor_has_bmi2();
bool processor_has_avx2();
