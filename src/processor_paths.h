// processor_paths.h: whether the inflater takes the paths made for this
// processor (SSE2 sums for Adler-32, one load for eight little-endian bytes)
// or the portable ones that every processor takes. The program takes this
// processor's; tests force the portable ones too, so that both are held to
// zlib's results on every machine, not only on the processors that need them.
#pragma once

bool portable_paths_forced();
// Affects inflates that start afterwards.
void force_portable_paths(bool forced);
