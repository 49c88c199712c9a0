// Memory of the result blocks.
//
// A batch result is a few large blocks. Fresh from the allocator, every page
// of them faults on first touch (the kernel maps and zeroes it), which for a
// universe of short series costs as much as the computation; the allocator
// itself hands blocks this large straight back to the kernel when they are
// freed. So blocks of at least kMinKept bytes live in their own mappings, and
// a freed block is kept mapped for the next call, with its pages marked
// MADV_FREE: the kernel may reclaim them whenever it needs the memory, and
// until it does, writing them again costs no fault. At most kMaxKept bytes
// of mappings are kept; the rest are unmapped.
//
// Every function here runs with the interpreter lock held, which is what
// serialises them (also across fork: the child has no other thread).
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace kr::many {

// A new C-contiguous array (owning nothing itself: its base keeps the block).
Ref new_block(int nd, const long* dims, int typenum);

}  // namespace kr::many
