"""What the test modules and the code they run in fresh interpreters share:
where the repository is, how such an interpreter is started, the texts the
module treats specially, and stand-ins for what FE_skorvin meets."""
import ctypes
import importlib.machinery
import os
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TESTS)
# Only an in-place build puts the repository on the search path: without one,
# its source folder skorvin/ passes for the module, as a namespace package,
# wherever the installed module is out of reach.
BUILT_IN_PLACE = any(os.path.isfile(os.path.join(REPO, "skorvin" + suffix))
                     for suffix in importlib.machinery.EXTENSION_SUFFIXES)

UID = "用户标识"
SELECTOR = "星期几-行为类型"


def run_python(code, *, first_on_path=(), cwd=None, env=None, python=None, args=(), pythonpath=None):
    """Runs `code` in a fresh interpreter that imports the same skorvin as
    the tests and can import this module.

    Directories in `first_on_path` come first, so a fake package placed
    there shadows the real one. `pythonpath` replaces the whole search path
    setting.
    """
    environment = dict(os.environ)
    environment.pop("PYTHONSTARTUP", None)
    if pythonpath is None:
        pythonpath = list(first_on_path) + ([REPO] if BUILT_IN_PLACE else []) + [TESTS]
    environment["PYTHONPATH"] = os.pathsep.join(pythonpath)
    environment["PYTHONIOENCODING"] = "utf-8"
    if env:
        environment.update(env)
    return subprocess.run(
        [python or sys.executable, *args, "-c", textwrap.dedent(code)],
        cwd=cwd or REPO,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        encoding="utf-8",
        timeout=120,
    )


# PyObject_Call itself: the function gets the very dictionary built, even an
# empty one or one whose keys are not strings, which `**` would not pass on.
object_call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                                ctypes.py_object)(("PyObject_Call", ctypes.pythonapi))


class EqRaisingKey(str):
    """A keyword key whose comparison with a parameter name raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("key __eq__")


def _ids(value):
    if type(value) is list:
        return id(value), [id(item) for item in value]
    return id(value)


class RecordingPandas:
    """A stand-in for the module global `pd`: every attribute fetch and every
    call of a fetched pandas function is logged in `log`, in order, a call
    with the ids of its arguments (a list's id with those of its items);
    `results` keeps what the functions named in `keep` returned. Functions
    given as `replace` are handed out as they are (not wrapped); a name given
    as None is missing."""

    def __init__(self, keep=(), **replace):
        import pandas

        self._pandas = pandas
        self._replace = replace
        self._keep = keep
        self.log = []
        self.results = {}

    def calls(self, name=None):
        return [e for e in self.log if e[0] == "call" and name in (None, e[1])]

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self.log.append(("getattr", name))
        if name in self._replace:
            value = self._replace[name]
            if value is None:
                raise AttributeError("stand-in pd has no attribute %r" % name)
            return value
        real = getattr(self._pandas, name)

        def record(*args, **kwargs):
            # ids, not the objects: the log must not hold the arguments.
            ids = {key: _ids(value) for key, value in kwargs.items()}
            self.log.append(("call", name, tuple(_ids(a) for a in args), ids))
            result = real(*args, **kwargs)
            if name in self._keep:
                self.results.setdefault(name, []).append(result)
            return result

        return record


class StandInFrame:
    """A frame that takes every operation of the body and holds nothing."""

    def reset_index(self, drop=False, inplace=False):
        return None if inplace else StandInFrame()

    def __setitem__(self, key, value):
        pass

    def __iter__(self):
        return iter(())


def take_function_at_binding():
    """Makes the next start-up fail at line 2211 with RuntimeError "binding
    refused" after taking its function object: through sys.path's append, a
    key with the hash of "FE_skorvin" goes into the module's globals, and its
    __eq__ takes the function from the collector, then raises. Returns the
    list that receives the function."""
    import gc

    taken = []

    class Planted:
        def __hash__(self):
            return hash("FE_skorvin")

        def __eq__(self, other):
            taken.extend(o for o in gc.get_objects()
                         if type(o).__name__ == "function" and type(o).__module__ == "skorvin")
            raise RuntimeError("binding refused")

    class Path(list):
        def append(self, item):
            vars(sys.modules["skorvin"])[Planted()] = None
            list.append(self, item)

    sys.path = Path(sys.path)
    return taken
