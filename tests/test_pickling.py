"""The public functions pickle by reference, as distributed engines need."""
import pickle
import subprocess
import sys

import pytest

import kestrun
from sample_calls import FUNCTION_NAMES as FUNCTIONS


def function(name):
    return getattr(kestrun, name)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickles_by_reference(name, protocol):
    fn = function(name)
    assert fn.__module__ == "kestrun" and fn.__qualname__ == name
    data = pickle.dumps(fn, protocol)
    assert b"kestrun" in data and name.encode() in data and len(data) < 64
    assert pickle.loads(data) is fn


@pytest.mark.parametrize("name", FUNCTIONS)
def test_unpickles_in_a_fresh_interpreter(name):
    data = pickle.dumps(function(name))
    code = ("import pickle, sys; fn = pickle.loads(sys.stdin.buffer.read()); "
            "import kestrun; print(fn is getattr(kestrun, fn.__name__), fn.__name__)")
    done = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split() == ["True", name]
