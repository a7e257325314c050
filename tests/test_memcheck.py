"""The memcheck run of scripts/memcheck.sh (about half a minute)."""
import os
import shutil
import subprocess
import sys

import pytest

from helpers import REPO


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_no_memory_errors_in_the_extension(tmp_path):
    done = subprocess.run(
        ["bash", os.path.join(REPO, "scripts", "memcheck.sh")],
        # TMPDIR keeps the report and valgrind's own files in the test's folder.
        env=dict(os.environ, SKORVIN_SKIP_SETUP="1", PYTHON=sys.executable, TMPDIR=str(tmp_path)),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stdout[-6000:]
    assert "memcheck: 0 record(s) in skorvin" in done.stdout
