/*
 * Sets glibc mallopt thresholds so canvas-sized blocks stay in the heap.
 */
#include "util/allocator.hpp"

#include <malloc.h>

namespace tp::util {

void tune_allocator_for_canvases() {
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace tp::util
