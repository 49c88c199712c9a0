// Additions whose NaN is the left operand's when both operands are NaN.
//
// IEEE leaves open which NaN a sum of two NaNs carries; x86 gives the first
// source operand's. Compilers treat + as commutative and swap the operands
// where that saves a register move, so the same source line can carry either
// NaN depending on how it was inlined and vectorised. The recurrences and
// combinations that the batch and the bar-by-bar forms share go through this,
// so that every form gives the NaN of the operand written first (a NaN left
// operand, quieted), whatever the register allocation.
#pragma once

namespace kr {

template <class T>
inline T add_in_order(T a, T b) {
    const T r = a + b;
    return a != a ? a + a : r;
}

}  // namespace kr
