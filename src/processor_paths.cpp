// processor_paths.cpp: the process-wide choice, read once per inflate and
// per checksum call.
#include "processor_paths.h"

#include <atomic>

namespace {
std::atomic<bool> forced{false};
}  // namespace

bool portable_paths_forced() { return forced.load(std::memory_order_relaxed); }

void force_portable_paths(bool value) { forced.store(value, std::memory_order_relaxed); }
