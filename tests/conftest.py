import ctypes
import importlib.machinery
import importlib.util
import os
import sys
import textwrap

import pytest
from hypothesis import settings
from hypothesis.database import DirectoryBasedExampleDatabase

from helpers import BUILT_IN_PLACE, REPO, RecordingPandas, run_python

if BUILT_IN_PLACE and REPO not in sys.path:
    sys.path.insert(0, REPO)

# Hypothesis would keep its examples in whatever folder pytest runs from.
settings.register_profile(
    "repository", database=DirectoryBasedExampleDatabase(os.path.join(REPO, ".hypothesis", "examples"))
)
settings.load_profile("repository")


def pytest_sessionstart(session):
    # Unbuilt, the source folder skorvin/ passes for the module, and every
    # test would fail on some missing attribute of it.
    spec = importlib.util.find_spec("skorvin")
    if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        pytest.exit("the extension is not built: run bash scripts/setup.sh",
                    returncode=pytest.ExitCode.USAGE_ERROR)


@pytest.fixture
def python():
    """Runs code in a fresh interpreter and fails the test if it fails."""

    def run(code, **kwargs):
        done = run_python(code, **kwargs)
        assert done.returncode == 0, done.stderr
        return done

    return run


@pytest.fixture
def fake_pandas(tmp_path):
    """Writes a package `pandas` with the given source into a new directory
    and returns that directory, for `first_on_path`."""

    def make(source):
        package = tmp_path / "fake" / "pandas"
        package.mkdir(parents=True)
        (package / "__init__.py").write_text(textwrap.dedent(source), encoding="utf-8")
        return str(tmp_path / "fake")

    return make


@pytest.fixture(scope="session")
def skorvin():
    import skorvin

    return skorvin


@pytest.fixture(scope="session")
def entry_point(skorvin):
    """PyInit_skorvin of the very file that was imported."""
    init = ctypes.PyDLL(skorvin.__file__).PyInit_skorvin
    init.restype = ctypes.py_object
    init.argtypes = []
    return init


@pytest.fixture(scope="session")
def so_env(skorvin):
    """Environment that tells subprocess code where the built file is."""
    return {"SKORVIN_SO": skorvin.__file__}


@pytest.fixture(scope="session")
def native(tmp_path_factory):
    """The test-only extension `skorvin_testing`, built from tests/native with
    warnings as errors by the running interpreter's build tools."""
    import importlib.util
    from setuptools import Distribution, Extension

    source = os.path.join(REPO, "tests", "native", "skorvin_testing.c")
    out = tmp_path_factory.mktemp("native")
    extension = Extension(
        "skorvin_testing", [source], extra_compile_args=["-Wall", "-Wextra", "-Werror"]
    )
    build = Distribution({"ext_modules": [extension]}).get_command_obj("build_ext")
    build.build_lib = str(out)
    build.build_temp = str(out / "temp")
    build.ensure_finalized()
    build.run()
    spec = importlib.util.spec_from_file_location(
        "skorvin_testing", build.get_ext_fullpath("skorvin_testing")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_MISSING = object()


class GlobalPatch:
    """Sets or deletes module globals of skorvin and attributes of builtins;
    undo() puts every one back as it was."""

    def __init__(self, module):
        import builtins

        self._targets = {"skorvin": module, "builtins": builtins}
        self._saved = []

    def _save(self, where, name):
        target = self._targets[where]
        self._saved.append((target, name, getattr(target, name, _MISSING)))
        return target

    def set(self, name, value, where="skorvin"):
        setattr(self._save(where, name), name, value)

    def delete(self, name, where="skorvin"):
        target = self._save(where, name)
        if hasattr(target, name):
            delattr(target, name)

    def undo(self):
        while self._saved:
            target, name, value = self._saved.pop()
            if value is _MISSING:
                if hasattr(target, name):
                    delattr(target, name)
            else:
                setattr(target, name, value)


@pytest.fixture
def patch_globals(skorvin):
    patch = GlobalPatch(skorvin)
    try:
        yield patch
    finally:
        patch.undo()


@pytest.fixture
def recording_pd(patch_globals):
    """Binds a RecordingPandas (built by the returned function) as `pd`."""

    def install(keep=(), **replace):
        stand_in = RecordingPandas(keep, **replace)
        patch_globals.set("pd", stand_in)
        return stand_in

    return install


def _snapshot(value):
    import pandas

    if isinstance(value, pandas.DataFrame):
        return value.copy(deep=True)
    if isinstance(value, list):
        return list(value)
    return None


def _same_contents(before, value):
    import pandas

    if isinstance(before, pandas.DataFrame):
        pandas.testing.assert_frame_equal(value, before)
    elif before is not None:
        assert value == before


class Outcome:
    """What one call of FE_skorvin showed: its result or its exception (type,
    text, args' repr and traceback entries as (file, line, function)), and
    what it wrote on stdout. failed_at checks the exception and that the
    traceback holds exactly one entry of FE_skorvin, right below the caller's
    own, at the given line."""

    result = None
    error = None
    message = None
    args_repr = None
    entries = ()

    def failed_at(self, error, message, line):
        assert self.error is error, (self.error, self.message, self.entries)
        assert self.message == message
        named = [e for e in self.entries if e[2] == "skorvin.FE_skorvin"]
        assert named == [("skorvin", line, "skorvin.FE_skorvin")]
        # Right below the caller: deeper entries belong to code it called.
        assert self.entries[1] == named[0]


@pytest.fixture
def call_fe(skorvin, capsys):
    """Calls FE_skorvin and returns an Outcome. Checks on the way that no
    argument (the default table included) changed its contents or, unless it
    is a shared text, number or None whose count other code moves, its
    reference count, and that a result is none of the arguments."""
    import gc
    import traceback

    def call(*args, **kwargs):
        defaults = skorvin.FE_skorvin.__defaults__
        objects = list(args) + list(kwargs.values())
        if len(args) < 7 and "predict_df" not in kwargs:
            objects.append(defaults[2])
        snapshots = [_snapshot(o) for o in objects]
        capsys.readouterr()
        outcome = Outcome()
        gc.collect()
        counted = [o for o in objects if not isinstance(o, (str, int, float, type(None)))]
        counts = [sys.getrefcount(o) for o in counted]
        try:
            outcome.result = skorvin.FE_skorvin(*args, **kwargs)
        except BaseException as error:
            outcome.error = type(error)
            outcome.message = str(error)
            outcome.args_repr = repr(error.args)
            outcome.entries = [
                (e.filename, e.lineno, e.name) for e in traceback.extract_tb(error.__traceback__)
            ]
        gc.collect()
        after = [sys.getrefcount(o) for o in counted]
        outcome.out = capsys.readouterr().out
        assert after == counts, "reference counts of the arguments changed"
        for before, value in zip(snapshots, objects):
            _same_contents(before, value)
        if outcome.error is None:
            assert all(outcome.result is not o for o in objects)
        return outcome

    return call
