// The method definitions of the public functions, from the function table.
#include "kestrun/table/functions.hpp"

namespace kr {

// The row's convention is pasted onto the macro name, so a fastcall row yields an entry and a
// single_arg row yields nothing.
#define KR_FASTCALL_fastcall(fn) {#fn, method<Fn::fn>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
#define KR_FASTCALL_single_arg(fn)
#define FUNCTION(fn, conv, ...) KR_FASTCALL_##conv(fn)
PyMethodDef fastcall_methods[] = {
#include "kestrun/table/functions.def"
};
#undef FUNCTION

// The same filter over the same table, which keeps fastcall_names[k] matched with
// fastcall_methods[k].
#define KR_FASTCALL_NAME_fastcall(fn) Name::fn,
#define KR_FASTCALL_NAME_single_arg(fn)
#define FUNCTION(fn, conv, ...) KR_FASTCALL_NAME_##conv(fn)
const Name fastcall_names[] = {
#include "kestrun/table/functions.def"
};
#undef FUNCTION

// fastcall_methods has no terminating entry, so loops over it depend on this count.
const int kFastcallCount = int(std::size(fastcall_names));

#define KR_MODULE_METHOD_fastcall(fn)
#define KR_MODULE_METHOD_single_arg(fn) {#fn, method<Fn::fn>(), METH_O, nullptr},
#define FUNCTION(fn, conv, ...) KR_MODULE_METHOD_##conv(fn)
PyMethodDef module_methods[] = {
#include "kestrun/table/functions.def"
    {nullptr, nullptr, 0, nullptr},
};
#undef FUNCTION

}  // namespace kr
