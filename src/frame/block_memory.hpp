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

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/ref.hpp"

namespace kr {

// Memory of a new block no page of which has been touched yet.
struct FreshPages {
    char* base;
    std::size_t bytes;
};

// A new C-contiguous array (owning nothing itself: its base keeps the block).
// When `fresh` is given and the block is a new mapping (not a kept one), its
// memory is appended to it.
Ref new_block(int nd, const long* dims, int typenum, std::vector<FreshPages>* fresh = nullptr);

// First touch of fresh pages from several threads. Threads writing rows side
// by side fault the same huge page at once, and the kernel zeroes a page for
// each of them before it finds the page mapped by another; touched here,
// each huge page is faulted once, by one thread (a 540 MB result after the
// idle release, on 6 threads: 261 faults instead of about 1240, and some
// 20 ms less). fresh_chunks() is the number of
// pieces of `pages` (one huge page each, aligned as the kernel maps them);
// touch_fresh_chunks() faults pieces [begin, end). Touching writes zeros,
// which fresh pages already hold, so the contents do not change. Neither
// touches any Python object.
std::int64_t fresh_chunks(const std::vector<FreshPages>& pages);
void touch_fresh_chunks(const std::vector<FreshPages>& pages, std::int64_t begin, std::int64_t end);

}  // namespace kr
