// The function table (functions.def) as C++: one Signature per public
// function, indexed by Fn, and the method each function's source file
// provides. kestrun and kestrun_many both read it.
#pragma once

#include <Python.h>

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "frame/arguments.hpp"
#include "frame/bound.hpp"
#include "kestrun/table/names.hpp"

namespace kr {

enum class Fn : int {
#define FUNCTION(fn, ...) fn,
#include "kestrun/table/functions.def"
#undef FUNCTION
    count_
};

inline constexpr int kFnCount = static_cast<int>(Fn::count_);

enum class Convention : unsigned char { fastcall, single_arg };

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

// A dict key of a function's result and its element type.
enum class ResultElement : unsigned char { float32, intp };
struct ResultKey {
    const char* name;
    ResultElement element;
};
inline constexpr int kMaxResultKeys = 8;

struct Signature {
    const char* name;  // bare name, used in argument messages
    Convention convention;
    const Param* params;
    int nparams;
    int required;                 // parameters without a default
    int first_param;              // index of params[0] among all functions' parameters
    bool has_fast_path;
    bool batch;                   // kestrun_many has it
    bool live;                    // kestrun_live has it
    ResultKey result_keys[kMaxResultKeys];
    int nkeys;                    // 0: the function returns arrays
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
#define FUNCTION(fn, conv, params, fast, forms, keys, stub) inline constexpr Param fn##_params[] = {params};
#include "kestrun/table/functions.def"
#undef FUNCTION
// A batch function's parameters: the same, then the keyword-only `threads`.
#define FUNCTION(fn, conv, params, fast, forms, keys, stub) \
    inline constexpr Param fn##_batch_params[] = {params, Param{"threads", Kind::object, true}};
#include "kestrun/table/functions.def"
#undef FUNCTION
#include "kestrun/table/end_params.inc"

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
#define FUNCTION(fn, conv, params, fast, forms, keys, stub) inline constexpr FastPath fn##_fast_path = fast;
#include "kestrun/table/functions.def"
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

// The element names of KEY(name, element).
inline constexpr ResultElement element_float = ResultElement::float32;
inline constexpr ResultElement element_intp = ResultElement::intp;

struct Forms {
    bool batch, live;
};

struct ResultKeys {
    ResultKey keys[kMaxResultKeys];
    int count;
};

template <class... K>
constexpr ResultKeys result_keys(K... k) {
    static_assert(sizeof...(K) <= kMaxResultKeys);
    return ResultKeys{{k...}, int(sizeof...(K))};
}

constexpr Signature make_signature(const char* name, Convention convention, const Param* params,
                                   int nparams, const FastPath& fast, Forms forms, const ResultKeys& keys) {
    Signature s{name, convention, params, nparams, required_count(params, nparams), 0, fast.present,
                forms.batch, forms.live, {}, keys.count, fast.functions, fast.numpy};
    for (int k = 0; k < keys.count; ++k) s.result_keys[k] = keys.keys[k];
    return s;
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

#define FUNCTION(fn, conv, params, fast, forms, keys, stub)                       \
    static_assert(defaults_last(fn##_params, int(std::size(fn##_params))), #fn   \
                  ": a parameter without a default follows one with");           \
    static_assert(lists_well_formed(lists::fn##_fast_path), #fn                  \
                  ": FUNCTIONS(...) names module functions, NUMPY(...) NumPy attributes");
#include "kestrun/table/functions.def"
#undef FUNCTION

#define FORMS(batch, live) Forms{batch, live}
#define BATCH true
#define NO_BATCH false
#define LIVE true
#define NO_LIVE false
#define KEY(key, element) ResultKey{#key, element_##element}
#define RESULT_KEYS(...) result_keys(__VA_ARGS__)
#define NO_RESULT_KEYS result_keys()
#define FUNCTION(fn, conv, params, fast, forms, keys, stub)                                      \
    make_signature(#fn, Convention::conv, fn##_params, int(std::size(fn##_params)),              \
                   lists::fn##_fast_path, forms, keys),
inline constexpr Signatures kRows = number_parameters(Signatures{{
#include "kestrun/table/functions.def"
}});
#undef FUNCTION
#undef FORMS
#undef BATCH
#undef NO_BATCH
#undef LIVE
#undef NO_LIVE
#undef KEY
#undef RESULT_KEYS
#undef NO_RESULT_KEYS

}  // namespace table

inline constexpr const Signature& signature(Fn f) { return table::kRows.rows[static_cast<int>(f)]; }

// The parameters of F as types: ArrayParam<element, ndim>, IntParam, RealParam.
template <class E, int ND>
struct ArrayParam {};
struct IntParam {};
struct RealParam {};

template <Fn F>
struct ParamTypes;
#define ARRAY(n, elem, ndim) ArrayParam<elem, ndim>
#define ARRAY_OR_NONE(n, elem, ndim) ArrayParam<elem, ndim>
#define INT(n) IntParam
#define INT_OR(n, d) IntParam
#define REAL(n) RealParam
#define REAL_OR(n, d) RealParam
#define PARAMS(...) __VA_ARGS__
#define FUNCTION(fn, conv, params, fast, forms, keys, stub) \
    template <>                                             \
    struct ParamTypes<Fn::fn> {                             \
        using type = TypeList<params>;                      \
    };
#include "kestrun/table/functions.def"
#undef FUNCTION
#include "kestrun/table/end_params.inc"

// A module's value for one parameter: Array<element, ndim> for arrays, int
// and double for scalars.
template <class P, template <class, int> class Array>
struct ValueOf;
template <class E, int ND, template <class, int> class Array>
struct ValueOf<ArrayParam<E, ND>, Array> {
    using type = Array<E, ND>;
};
template <template <class, int> class Array>
struct ValueOf<IntParam, Array> {
    using type = int;
};
template <template <class, int> class Array>
struct ValueOf<RealParam, Array> {
    using type = double;
};

// The BoundArgs of a call of F in a module: its Scope, one value per
// parameter (arrays as Array), then the module's extra values.
template <class Params, template <class, int> class Array, class Scope, class... Extra>
struct MakeBound;
template <class... P, template <class, int> class Array, class Scope, class... Extra>
struct MakeBound<TypeList<P...>, Array, Scope, Extra...> {
    using type = BoundArgs<Scope, typename ValueOf<P, Array>::type..., Extra...>;
};

template <Fn F, template <class, int> class Array, class Scope, class... Extra>
using BoundFor = typename MakeBound<typename ParamTypes<F>::type, Array, Scope, Extra...>::type;

// The batch form's parameter list: the table's parameters and `threads`.
template <Fn F>
struct BatchParams;
#define FUNCTION(fn, ...)                                                                  \
    template <>                                                                            \
    struct BatchParams<Fn::fn> {                                                           \
        static constexpr const Param* params = table::fn##_batch_params;                   \
        static constexpr int count = int(std::size(table::fn##_batch_params));             \
    };
#include "kestrun/table/functions.def"
#undef FUNCTION

inline constexpr int kParamCount = [] {
    int n = 0;
    for (const Signature& s : table::kRows.rows) n += s.nparams;
    return n;
}();

// The most array and scalar parameters any row has: the sizes of the live
// module's per-function lists.
inline constexpr auto kMaxPerKind = [] {
    struct Counts {
        int arrays = 0, scalars = 0;
    } most;
    for (const Signature& s : table::kRows.rows) {
        int arrays = 0;
        for (int p = 0; p < s.nparams; ++p) arrays += s.params[p].kind == Kind::array;
        most.arrays = std::max(most.arrays, arrays);
        most.scalars = std::max(most.scalars, s.nparams - arrays);
    }
    return most;
}();
inline constexpr int kMaxArrays = kMaxPerKind.arrays;
inline constexpr int kMaxScalars = kMaxPerKind.scalars;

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
#include "kestrun/table/functions.def"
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
