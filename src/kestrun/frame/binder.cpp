#include "kestrun/frame/binder.hpp"

#include "frame/ref.hpp"
#include "kestrun/frame/typed_view.hpp"

namespace kr {

// The shared binder (frame/arguments.hpp) with the row's parameters, then the
// array parameters type-tested, in parameter order.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out) {
    const Parameters params{sig.name,     sig.params,   sig.nparams,
                            sig.nparams,  sig.required, &state.param_names[sig.first_param]};
    kr::bind_arguments(params, args, nargs, kwnames, out);
    for (int p = 0; p < sig.nparams; ++p)
        if (sig.params[p].kind == Kind::array)
            test_array_argument(out.obj[p], sig.params[p].name, sig.params[p].allow_none);
}

void bind_argument(const Signature& sig, PyObject* arg, Converted& out) {
    test_array_argument(arg, sig.params[0].name, sig.params[0].allow_none);
    out.obj[0] = arg;
}

}  // namespace kr
