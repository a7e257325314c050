import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.insert(0, REPO)


def run_python(code, *, first_on_path=(), cwd=None, env=None, python=None, args=(), pythonpath=None):
    """Runs `code` in a fresh interpreter with the in-place build importable.

    Directories in `first_on_path` come before the repository, so a fake
    package placed there shadows the real one. `pythonpath` replaces the
    whole search path setting, the repository included.
    """
    environment = dict(os.environ)
    environment.pop("PYTHONSTARTUP", None)
    if pythonpath is None:
        pythonpath = list(first_on_path) + [REPO]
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
