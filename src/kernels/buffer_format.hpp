// Checking a buffer-protocol format string against one scalar element type.
//
// Pure C++ (no Python.h) so that it can be fuzzed on its own. The rules are
// those of struct-module format strings as NumPy emits them: an optional
// byte-order/size prefix, repeat counts, padding bytes 'x', complex 'Z',
// structs "T{...}" with ":name:" field labels, and sub-array shapes "(d,...)".
// A format matches when it describes exactly one element of the wanted type,
// possibly wrapped in a one-field struct.
#pragma once

#include <cstddef>
#include <string>

namespace kr::fmt {

enum class Elem : unsigned char { float64, float32, int32 };

struct TypeInfo {
    const char* name;  // as it appears in messages
    std::size_t size;
    char group;        // 'R' real, 'I' signed integer
};

const TypeInfo& type_info(Elem e);

// Empty `error` means the format matches; otherwise `error` is the text of
// the ValueError to raise. The text may contain a NUL character when the
// format itself does at the reported position.
struct Check {
    std::string error;
    bool ok() const { return error.empty(); }
};

Check check_format(const char* format, Elem elem);

// "Item size of buffer (...) does not match size of '...' (...)", or empty
// when the item size is the element size.
std::string item_size_error(std::ptrdiff_t itemsize, Elem elem);

}  // namespace kr::fmt
