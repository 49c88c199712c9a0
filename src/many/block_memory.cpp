/*
 * Creates the arrays for results and recycles the memory of large ones. new_block leaves small
 * requests to NumPy; for others it takes a kept mapping or makes a new one, and ties it to the
 * array through a capsule. When the capsule dies, give_back keeps the mapping for a later
 * new_block or unmaps it. The list of kept regions and kept_bytes must change together.
 */
#include "many/block_memory.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <vector>

#include "many/numpy_api.hpp"

namespace kr::many {
namespace {

constexpr std::size_t kMinKept = std::size_t(1) << 20;
constexpr std::size_t kMaxKept = std::size_t(1) << 30;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr const char* kCapsuleName = "kestrun_many.block";

struct Region {
    void* base;
    std::size_t bytes;
};

// Kept mappings, oldest first.
std::vector<Region>& kept() {
    static auto* regions = new std::vector<Region>;  // never destroyed: capsules may outlive statics
    return *regions;
}
std::size_t kept_bytes = 0;

// Rounds up to whole 2 MiB units: 3000000 gives 4194304.
std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* map_region(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

// A kept region of `bytes` to `bytes` + 1/4, the smallest that fits.
bool take_kept(std::size_t bytes, Region* out) {
    auto& regions = kept();
    std::size_t best = regions.size();
    for (std::size_t k = 0; k < regions.size(); ++k) {
        const std::size_t b = regions[k].bytes;
        // Sizes are multiples of 2 MiB, so a request below 8 MiB needs an exact match, while 8 MiB
        // accepts up to 10 MiB. b >= bytes is tested first because the subtraction is unsigned.
        if (b >= bytes && b - bytes <= bytes / 4 && (best == regions.size() || b < regions[best].bytes)) best = k;
    }
    if (best == regions.size()) return false;
    *out = regions[best];
    regions.erase(regions.begin() + std::ptrdiff_t(best));
    kept_bytes -= out->bytes;
    return true;
}

void give_back(PyObject* capsule) {
    auto* r = static_cast<Region*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (!r) {
        PyErr_Clear();
        return;
    }
    const Region region = *r;
    delete r;
#ifdef MADV_FREE
    const bool keep = madvise(region.base, region.bytes, MADV_FREE) == 0;
#else
    const bool keep = false;
#endif
    // A region above the limit is unmapped at once; if kept, it would push out all the others and
    // then itself.
    if (!keep || region.bytes > kMaxKept) {
        munmap(region.base, region.bytes);
        return;
    }
    auto& regions = kept();
    regions.push_back(region);
    kept_bytes += region.bytes;
    while (kept_bytes > kMaxKept) {
        munmap(regions.front().base, regions.front().bytes);
        kept_bytes -= regions.front().bytes;
        regions.erase(regions.begin());
    }
}

}  // namespace

Ref new_block(int nd, const long* dims, int typenum) {
    npy_intp shape[3];
    std::size_t bytes = 1;
    for (int k = 0; k < nd; ++k) {
        shape[k] = npy_intp(dims[k]);
        bytes *= std::size_t(dims[k]);
    }
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    bytes *= std::size_t(PyDataType_ELSIZE(descr));
    if (bytes < kMinKept) {
        Py_DECREF(descr);
        return check(PyArray_EMPTY(nd, shape, typenum, 0));
    }
    // take_kept may return a larger size, which munmap needs later. Reused memory can still hold
    // old results, so the caller must write every element.
    Region region{nullptr, rounded(bytes)};
    if (!take_kept(region.bytes, &region)) {
        region.base = map_region(region.bytes);
        if (!region.base) {
            Py_DECREF(descr);
            PyErr_NoMemory();
            fail();
        }
    }
    auto* owned = new Region(region);
    Ref capsule = Ref::steal(PyCapsule_New(owned, kCapsuleName, give_back));
    // Without a capsule no destructor will run, so everything is released by hand.
    if (!capsule) {
        munmap(region.base, region.bytes);
        delete owned;
        Py_DECREF(descr);
        fail();
    }
    // This call consumes `descr` even when it fails, and the capsule then returns the region.
    Ref array = check(PyArray_NewFromDescr(&PyArray_Type, descr, nd, shape, nullptr, region.base,
                                           NPY_ARRAY_CARRAY, nullptr));
    check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()));
    return array;
}

}  // namespace kr::many
