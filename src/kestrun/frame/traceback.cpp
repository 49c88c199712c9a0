#include "kestrun/frame/traceback.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/error_stash.hpp"
#include "kestrun/frame/state.hpp"

#include <frameobject.h>


namespace kr {
namespace {

struct CodeEntry {
    int line;
    const char* funcname;  // static text, compared by content
    PyCodeObject* code;
};

// One code object per (line, function), kept for the life of the process and
// sorted by line so lookups are a binary search.
std::vector<CodeEntry> code_cache;

bool entry_less(const CodeEntry& e, int line, const char* funcname) {
    if (e.line != line) return e.line < line;
    return std::strcmp(e.funcname, funcname) < 0;
}

PyCodeObject* code_for(const char* funcname, int line) {
    auto it = std::lower_bound(code_cache.begin(), code_cache.end(), line,
                               [&](const CodeEntry& e, int l) { return entry_less(e, l, funcname); });
    if (it != code_cache.end() && it->line == line && std::strcmp(it->funcname, funcname) == 0)
        return it->code;
    PyCodeObject* code = PyCode_NewEmpty("kestrun/kestrun_v1", funcname, line);
    if (!code) return nullptr;
    auto at = it - code_cache.begin();
    if (code_cache.size() == code_cache.capacity()) code_cache.reserve(code_cache.size() + 64);
    code_cache.insert(code_cache.begin() + at, CodeEntry{line, funcname, code});
    return code;
}

}  // namespace

void add_traceback(const char* funcname, int line) {
    PyFrameObject* frame = nullptr;
    {
        ErrorStash stash;
        PyCodeObject* code = code_for(funcname, line);
        if (code && state.module_dict) frame = PyFrame_New(PyThreadState_Get(), code, state.module_dict, nullptr);
        PyErr_Clear();
    }
    if (!frame) return;
#if PY_VERSION_HEX < 0x030B0000
    // Older frames carry their line themselves; newer ones report the code
    // object's first line, which is `line`.
    frame->f_lineno = line;
#endif
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace kr
