#include "kernels/lanes.hpp"

#include <cstring>

namespace kr::lanes {

namespace sse2 { extern const Table kTable; }
namespace avx2 { extern const Table kTable; }
namespace avx512 { extern const Table kTable; }

bool supported(Isa isa) {
    // Idempotent; needed when this runs before libgcc's own constructor
    // (from another shared object's start-up code).
    __builtin_cpu_init();
    switch (isa) {
        case Isa::sse2: return true;  // the x86-64 baseline
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::avx512: return __builtin_cpu_supports("avx512f");
        default: return false;
    }
}

const Table& table(Isa isa) {
    switch (isa) {
        case Isa::avx512: return avx512::kTable;
        case Isa::avx2: return avx2::kTable;
        default: return sse2::kTable;
    }
}

Isa widest() {
    // The AVX-512 kernels are built from the same source and are checked
    // lane by lane (tools/lanes-check, tests/test_many_lanes.py) wherever the
    // processor has AVX-512, but no such processor has run them yet: until
    // one has, they run only when KESTRUN_MANY_SIMD=avx512 asks for them.
    if (supported(Isa::avx2)) return Isa::avx2;
    return Isa::sse2;
}

bool parse(const char* name, Isa* isa) {
    for (int k = 0; k < int(Isa::count); ++k) {
        if (std::strcmp(name, table(Isa(k)).name) == 0) {
            *isa = Isa(k);
            return true;
        }
    }
    return false;
}

}  // namespace kr::lanes
