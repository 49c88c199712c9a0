// The Python strings the binding layer uses as names, keys and keywords:
// those of names.def, then one per public function, named after it.
#pragma once

namespace kr {

enum class Name : int {
#define X(id, text) id,
#include "binding/names.def"
#undef X
#define FUNCTION(fn, ...) fn,
#include "binding/functions.def"
#undef FUNCTION
    count_
};

inline constexpr int kNameCount = static_cast<int>(Name::count_);

}  // namespace kr
