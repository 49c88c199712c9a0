// The Python strings the binding layer uses as names, keys and keywords:
// those of names.def, then one per public function, named after it.
#pragma once

namespace kr {

enum class Name : int {
#define X(id, text) id,
#include "kestrun/table/names.def"
#undef X
#define FUNCTION(fn, ...) fn,
#include "kestrun/table/functions.def"
#undef FUNCTION
    count_
};

inline constexpr int kNameCount = static_cast<int>(Name::count_);

}  // namespace kr
