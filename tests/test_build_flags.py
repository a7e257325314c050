"""Compiler flags of the extension's build: warnings are errors only when
the project's own set-up asks for it, never in a user's plain install."""
import os
import subprocess
import sys

import pytest

from helpers import REPO

SOURCES = ["runtime", "prediction_table", "startup", "function_type", "features"]


def compile_lines(werror, tmp_path):
    """The compile commands a build would run, printed by a dry run."""
    env = dict(os.environ)
    env.pop("SKORVIN_WERROR", None)
    if werror is not None:
        env["SKORVIN_WERROR"] = werror
    done = subprocess.run(
        [sys.executable, "setup.py", "--dry-run", "build_ext",
         "--build-lib", str(tmp_path / "lib"), "--build-temp", str(tmp_path / "temp")],
        cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, timeout=120,
    )
    assert done.returncode == 0, done.stdout
    return [line.split() for line in done.stdout.splitlines() if " -c skorvin/" in line]


@pytest.mark.parametrize("werror, expected", [(None, False), ("0", False), ("1", True)],
                         ids=["plain install", "turned off", "project set-up"])
def test_warnings_are_errors_only_when_asked_for(tmp_path, werror, expected):
    lines = compile_lines(werror, tmp_path)
    assert sorted(line[line.index("-c") + 1] for line in lines) == sorted(
        "skorvin/%s.cpp" % name for name in SOURCES)
    for line in lines:
        assert ("-Werror" in line) is expected
        assert {"-std=c++17", "-Wall", "-Wextra", "-fno-exceptions", "-fno-rtti"} <= set(line)

