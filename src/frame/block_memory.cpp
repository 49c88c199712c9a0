#include "frame/block_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/numpy_api.hpp"

namespace kr {
namespace {

constexpr std::size_t kMinKept = std::size_t(1) << 20;
constexpr std::size_t kMaxKept = std::size_t(1) << 30;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr const char* kCapsuleName = "kestrun.block";

// Faulting a whole cache of 1 GiB in again costs some 40 ms (the kernel
// zeroes every page): a small fraction of an idle second.
constexpr std::chrono::milliseconds kIdleRelease{1000};

struct Region {
    void* base;
    std::size_t bytes;
};

// The kept mappings and the thread that releases them once idle. The
// objects are never destroyed (capsules may outlive statics, and the thread
// may still wait when the process exits); a forked child gets new ones.
struct Cache {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Region> regions;  // oldest first
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point last_use{};
    bool releaser_running = false;
};
Cache* cache = new Cache;

void unmap_all(std::vector<Region>& regions) {
    for (const Region& r : regions) munmap(r.base, r.bytes);
    regions.clear();
}

// Runs while anything is kept: once no block has been taken or given back
// for kIdleRelease, unmaps every kept region and ends. Touches no Python
// object and never takes the interpreter lock.
void release_when_idle(Cache* c) {
    std::unique_lock<std::mutex> held(c->lock);
    for (;;) {
        if (c->regions.empty()) break;
        const auto due = c->last_use + kIdleRelease;
        if (std::chrono::steady_clock::now() < due) {
            c->changed.wait_until(held, due);
            continue;
        }
        std::vector<Region> idle;
        idle.swap(c->regions);
        c->bytes = 0;
        held.unlock();
        unmap_all(idle);
        held.lock();
    }
    c->releaser_running = false;
}

// fork() copies the lock as it is: it is held across the fork, so that the
// child's copy of the list is consistent, and the child, which has no
// releaser thread, unmaps its copies of the kept regions and starts afresh.
void before_fork() { cache->lock.lock(); }
void after_fork_parent() { cache->lock.unlock(); }
void after_fork_child() {
    unmap_all(cache->regions);
    cache = new Cache;  // the old one stays locked, and leaks
}
const bool fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;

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
    std::lock_guard<std::mutex> held(cache->lock);
    cache->last_use = std::chrono::steady_clock::now();
    auto& regions = cache->regions;
    std::size_t best = regions.size();
    for (std::size_t k = 0; k < regions.size(); ++k) {
        const std::size_t b = regions[k].bytes;
        if (b >= bytes && b - bytes <= bytes / 4 && (best == regions.size() || b < regions[best].bytes)) best = k;
    }
    if (best == regions.size()) return false;
    *out = regions[best];
    regions.erase(regions.begin() + std::ptrdiff_t(best));
    cache->bytes -= out->bytes;
    return true;
}

// Keeps `region` for the next call; false when it must be unmapped instead.
bool keep(const Region& region) {
    std::vector<Region> evicted;
    {
        std::lock_guard<std::mutex> held(cache->lock);
        if (!cache->releaser_running) {
            try {
                std::thread(release_when_idle, cache).detach();
            } catch (const std::system_error&) {
                return false;  // no thread to release it later: nothing is kept
            }
            cache->releaser_running = true;
        }
        cache->last_use = std::chrono::steady_clock::now();
        cache->regions.push_back(region);
        cache->bytes += region.bytes;
        while (cache->bytes > kMaxKept) {
            evicted.push_back(cache->regions.front());
            cache->bytes -= cache->regions.front().bytes;
            cache->regions.erase(cache->regions.begin());
        }
        cache->changed.notify_one();
    }
    unmap_all(evicted);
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
    const bool reclaimable = madvise(region.base, region.bytes, MADV_FREE) == 0;
#else
    const bool reclaimable = false;
#endif
    if (!reclaimable || region.bytes > kMaxKept || !fork_handlers || !keep(region)) munmap(region.base, region.bytes);
}

}  // namespace

namespace {

// The huge pages a piece of fresh memory overlaps, numbered by address.
std::uintptr_t first_chunk(const FreshPages& p) { return reinterpret_cast<std::uintptr_t>(p.base) / kHugePage; }
std::uintptr_t chunk_end(const FreshPages& p) {
    return (reinterpret_cast<std::uintptr_t>(p.base) + p.bytes + kHugePage - 1) / kHugePage;
}

}  // namespace

std::int64_t fresh_chunks(const std::vector<FreshPages>& pages) {
    std::int64_t count = 0;
    for (const FreshPages& p : pages) count += std::int64_t(chunk_end(p) - first_chunk(p));
    return count;
}

void touch_fresh_chunks(const std::vector<FreshPages>& pages, std::int64_t begin, std::int64_t end) {
    constexpr std::size_t kSmallPage = 4096;
    std::int64_t at = 0;  // index of the first chunk of pages[k]
    for (const FreshPages& p : pages) {
        const std::int64_t count = std::int64_t(chunk_end(p) - first_chunk(p));
        const std::int64_t lo = begin > at ? begin : at;
        const std::int64_t hi = end < at + count ? end : at + count;
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p.base);
        const std::uintptr_t stop = start + p.bytes;
        for (std::int64_t c = lo; c < hi; ++c) {
            std::uintptr_t a = (first_chunk(p) + std::uintptr_t(c - at)) * kHugePage;
            std::uintptr_t b = a + kHugePage;
            if (a < start) a = start;
            if (b > stop) b = stop;
            // One write per small page: where the kernel maps a huge page the
            // first write faults all of it and the others find it mapped.
            for (std::uintptr_t q = a; q < b; q += kSmallPage) *reinterpret_cast<volatile char*>(q) = 0;
        }
        at += count;
    }
}

Ref new_block(int nd, const long* dims, int typenum, std::vector<FreshPages>* fresh) {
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
    Region region{nullptr, rounded(bytes)};
    if (!take_kept(region.bytes, &region)) {
        region.base = map_region(region.bytes);
        if (!region.base) {
            Py_DECREF(descr);
            PyErr_NoMemory();
            fail();
        }
        if (fresh) {
            try {
                fresh->push_back({static_cast<char*>(region.base), bytes});
            } catch (const std::bad_alloc&) {
                // Only the first touch from several threads is lost.
            }
        }
    }
    auto* owned = new Region(region);
    Ref capsule = Ref::steal(PyCapsule_New(owned, kCapsuleName, give_back));
    if (!capsule) {
        munmap(region.base, region.bytes);
        delete owned;
        Py_DECREF(descr);
        fail();
    }
    Ref array = check(PyArray_NewFromDescr(&PyArray_Type, descr, nd, shape, nullptr, region.base,
                                           NPY_ARRAY_CARRAY, nullptr));
    check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()));
    return array;
}

}  // namespace kr
