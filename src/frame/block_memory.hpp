// Memory of large results (the batch engine's blocks, the live updates'
// outputs).
//
// A batch result is a few large blocks. Fresh from the allocator, every page
// of them faults on first touch (the kernel maps and zeroes it), which for a
// universe of short series costs as much as the computation; the allocator
// itself hands blocks this large straight back to the kernel when they are
// freed. So blocks of at least kMinKept bytes live in their own mappings
// (with transparent huge pages where the kernel offers them), and a freed
// block is kept mapped for the next call, with its pages marked MADV_FREE:
// while calls follow each other, writing them again costs no fault. At most
// kMaxKept bytes of mappings are kept; the rest are unmapped. A releaser
// thread, running only while something is kept, unmaps every kept mapping
// once no block has been taken or freed for a second, so that a dropped
// result gives its memory back to the system soon after.
//
// new_block and the capsules' destructors run with the interpreter lock
// held; the kept list has its own lock, shared with the releaser.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace kr {

// A new C-contiguous array (owning nothing itself: its base keeps the block).
Ref new_block(int nd, const long* dims, int typenum);

}  // namespace kr
