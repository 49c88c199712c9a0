// The function table (functions.def) as C++: one Signature per public
// function, indexed by Fn, and the method each function's source file
// provides.
#pragma once

#include <Python.h>

#include <iterator>
#include <type_traits>

#include "binding/names.hpp"

namespace kr {

enum class Fn : int {
#define FUNCTION(fn, ...) fn,
#include "binding/functions.def"
#undef FUNCTION
    count_
};

inline constexpr int kFnCount = static_cast<int>(Fn::count_);

enum class Convention : unsigned char { fastcall, single_arg };
enum class Kind : unsigned char { array, integer, real };

struct Param {
    const char* name;
    Kind kind;
    bool optional = false;     // has a default
    bool allow_none = false;   // arrays only: None stands for an empty view
    int int_default = 0;
    double real_default = 0.0;
};

inline constexpr int kMaxParams = 6;
inline constexpr int kMaxListed = 16;

// A short list of names known at compile time.
struct NameList {
    Name items[kMaxListed];
    int count;
    constexpr const Name* begin() const { return items; }
    constexpr const Name* end() const { return items + count; }
    constexpr bool contains(Name n) const {
        for (Name m : *this)
            if (m == n) return true;
        return false;
    }
};

template <class... N>
constexpr NameList name_list(N... n) {
    static_assert(sizeof...(N) <= kMaxListed);
    return NameList{{n...}, int(sizeof...(N))};
}

struct Signature {
    const char* name;  // bare name, used in argument messages
    Convention convention;
    const Param* params;
    int nparams;
    int required;                 // parameters without a default
    int first_param;              // index of params[0] among all functions' parameters
    bool has_fast_path;
    NameList pristine_functions;  // module functions the fast path needs bound as at start-up
    NameList pristine_numpy;      // NumPy attributes the fast path needs unchanged
};

namespace table {

#define ARRAY(n, elem, ndim) Param{#n, Kind::array}
#define ARRAY_OR_NONE(n, elem, ndim) Param{#n, Kind::array, false, true}
#define INT(n) Param{#n, Kind::integer}
#define INT_OR(n, d) Param{#n, Kind::integer, true, false, d}
#define REAL(n) Param{#n, Kind::real}
#define REAL_OR(n, d) Param{#n, Kind::real, true, false, 0, d}
#define PARAMS(...) __VA_ARGS__
#define FUNCTION(fn, conv, params, fast, stub) inline constexpr Param fn##_params[] = {params};
#include "binding/functions.def"
#undef FUNCTION
#undef PARAMS
#undef ARRAY
#undef ARRAY_OR_NONE
#undef INT
#undef INT_OR
#undef REAL
#undef REAL_OR

constexpr int required_count(const Param* params, int n) {
    int r = 0;
    for (int p = 0; p < n; ++p)
        if (!params[p].optional) ++r;
    return r;
}

// The binder takes the first `required` parameters as the ones without a default.
constexpr bool defaults_last(const Param* params, int n) {
    for (int p = 1; p < n; ++p)
        if (params[p - 1].optional && !params[p].optional) return false;
    return true;
}

struct FastPath {
    bool present;
    NameList functions;
    NameList numpy;
};

// The names in a fast-path row are Name enumerators.
namespace lists {
using enum Name;
#define NO_FAST_PATH FastPath{false, name_list(), name_list()}
#define FAST_PATH(functions, numpy) FastPath{true, name_list functions, name_list numpy}
#define FUNCTIONS(...) (__VA_ARGS__)
#define NUMPY(...) (__VA_ARGS__)
#define FUNCTION(fn, conv, params, fast, stub) inline constexpr FastPath fn##_fast_path = fast;
#include "binding/functions.def"
#undef FUNCTION
#undef NO_FAST_PATH
#undef FAST_PATH
#undef FUNCTIONS
#undef NUMPY
}  // namespace lists

// The function names close the Name enumeration (names.hpp).
inline constexpr int kFirstFunctionName = kNameCount - kFnCount;

constexpr bool lists_well_formed(const FastPath& fast) {
    for (Name n : fast.functions)
        if (static_cast<int>(n) < kFirstFunctionName) return false;
    for (Name n : fast.numpy)
        if (static_cast<int>(n) >= kFirstFunctionName) return false;
    return true;
}

constexpr Signature make_signature(const char* name, Convention convention, const Param* params,
                                   int nparams, const FastPath& fast) {
    return Signature{name, convention, params, nparams, required_count(params, nparams),
                     0,    fast.present, fast.functions, fast.numpy};
}

constexpr auto number_parameters(auto sigs) {
    int next = 0;
    for (Signature& s : sigs) {
        s.first_param = next;
        next += s.nparams;
    }
    return sigs;
}

struct Signatures {
    Signature rows[kFnCount];
    constexpr Signature* begin() { return rows; }
    constexpr Signature* end() { return rows + kFnCount; }
};

#define FUNCTION(fn, conv, params, fast, stub)                                    \
    static_assert(defaults_last(fn##_params, int(std::size(fn##_params))), #fn   \
                  ": a parameter without a default follows one with");           \
    static_assert(lists_well_formed(lists::fn##_fast_path), #fn                  \
                  ": FUNCTIONS(...) names module functions, NUMPY(...) NumPy attributes");
#include "binding/functions.def"
#undef FUNCTION

#define FUNCTION(fn, conv, params, fast, stub)                                                   \
    make_signature(#fn, Convention::conv, fn##_params, int(std::size(fn##_params)),              \
                   lists::fn##_fast_path),
inline constexpr Signatures kRows = number_parameters(Signatures{{
#include "binding/functions.def"
}});
#undef FUNCTION

}  // namespace table

inline constexpr const Signature& signature(Fn f) { return table::kRows.rows[static_cast<int>(f)]; }

inline constexpr int kParamCount = [] {
    int n = 0;
    for (const Signature& s : table::kRows.rows) n += s.nparams;
    return n;
}();

// Every NumPy attribute some fast path needs unchanged: the ones start-up
// takes a snapshot of.
struct NameSet {
    bool listed[kNameCount];
    constexpr bool contains(Name n) const { return listed[static_cast<int>(n)]; }
};

inline constexpr NameSet kPristineNumpy = [] {
    NameSet set{};
    for (const Signature& s : table::kRows.rows)
        for (Name n : s.pristine_numpy) set.listed[static_cast<int>(n)] = true;
    return set;
}();

// The method of function F, defined in its source file with KR_METHOD.
template <Fn F>
PyCFunction method();
#define FUNCTION(fn, ...) template <> PyCFunction method<Fn::fn>();
#include "binding/functions.def"
#undef FUNCTION

using FastcallMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using SingleArgMethod = PyObject* (*)(PyObject*, PyObject*);

template <Fn F, class M>
PyCFunction as_method(M m) {
    if constexpr (signature(F).convention == Convention::fastcall)
        static_assert(std::is_same_v<M, FastcallMethod>, "a fastcall row needs a fastcall body");
    else
        static_assert(std::is_same_v<M, SingleArgMethod>, "a single_arg row needs a METH_O body");
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(m));
}

// Placed after a function's body, in namespace kr: `fn` is the body's name.
#define KR_METHOD(fn) \
    template <>       \
    PyCFunction method<Fn::fn>() { return as_method<Fn::fn>(&fn); }

// The method definitions, in table order: fastcall rows first in
// `fastcall_methods` (bound at start-up), METH_O rows in the module's method
// table (null-terminated).
extern PyMethodDef fastcall_methods[];
extern const Name fastcall_names[];
extern const int kFastcallCount;
extern PyMethodDef module_methods[];

}  // namespace kr
