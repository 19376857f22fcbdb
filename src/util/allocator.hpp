#pragma once

namespace tp::util {

// Tunes the C allocator for this program's pattern: renders allocate and free
// canvases of one to a few megabytes many times over. By default glibc gives
// such blocks their own mappings and hands them back at once, so every
// receipt pays for zero-filling fresh pages through page faults (two thirds of
// a receipt's time). Blocks up to 16 MiB are kept in the heap instead, and
// the heap is trimmed once 32 MiB stand free at its top.
void tune_allocator_for_canvases();

}  // namespace tp::util
