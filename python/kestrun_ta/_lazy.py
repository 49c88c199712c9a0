"""Run an import of ours right after a module is first imported, without importing it.

The pandas accessor must exist as soon as pandas does, yet a NumPy-only user
should not pay for importing pandas. A finder placed first on ``sys.meta_path``
waits for the first import of that module, steps aside, lets the regular
finders find it, and wraps the loader so that our module is imported right
after the target module has executed.
"""
import importlib
import importlib.util
import sys


class _Loader:
    def __init__(self, inner, then):
        self._inner = inner
        self._then = then

    def create_module(self, how):
        return self._inner.create_module(how)

    def exec_module(self, module):
        self._inner.exec_module(module)
        importlib.import_module(self._then)

    def __getattr__(self, name):
        # Resource readers, get_filename and the like: the real loader's.
        return getattr(self._inner, name)


class _AfterImport:
    def __init__(self, target, then):
        self._target = target
        self._then = then

    def find_spec(self, name, path=None, target=None):
        if name != self._target:
            return None
        try:
            sys.meta_path.remove(self)
        except ValueError:
            pass
        found = importlib.util.find_spec(name)
        if found is not None and found.loader is not None and hasattr(found.loader, "exec_module"):
            found.loader = _Loader(found.loader, self._then)
        return found


def register_after_import(target, then):
    sys.meta_path.insert(0, _AfterImport(target, then))
