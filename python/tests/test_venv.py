"""pip install ./python into a fresh virtual environment (Debian's packages seen through
--system-site-packages, nothing fetched): the wheel's metadata, and the package imported and
loading the demo study there, with the library it carries."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kestio

ROOT = Path(__file__).resolve().parents[2]
LOAD = """
import importlib.metadata as m, sys
import kestio
meta = m.metadata("kestio")
print(kestio.__file__)
print(meta["Name"], meta["Version"], meta["License"], *meta.get_all("Requires-Dist")[:1])
print(kestio.load(sys.argv[1]).shape)
"""


def clean_environment():
    """The environment without the build tree's package and the sanitizers' preloads: the
    venv's interpreter, pip and the compilers run as a user's would."""
    drop = ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONDONTWRITEBYTECODE")
    return {k: v for k, v in os.environ.items() if k not in drop}


def demo_study(tmp_path):
    writer = os.environ.get("KESTIO_DEMO_WRITER")
    if not writer:
        pytest.skip("the demo writer is not built")
    run = subprocess.run([writer, str(tmp_path / "scan")], capture_output=True, text=True,
                         env=clean_environment())
    assert run.returncode == 0, run.stderr
    return tmp_path / "scan"


def test_pip_installs_the_package_into_a_fresh_venv(tmp_path):
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    scan = demo_study(tmp_path)
    # A copy of the sources: the build leaves python/build and an egg-info where it runs.
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, symlinks=True, ignore=shutil.ignore_patterns(
        "build", "build-*", ".git", "*.egg-info", "node_modules", "__pycache__"))
    env = clean_environment()
    venv = tmp_path / "env"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, env=env)
    python = venv / "bin" / "python"
    run = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                          "--no-index", str(source / "python")],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    run = subprocess.run([str(python), "-c", LOAD, str(scan)], capture_output=True, text=True,
                         env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    where, meta, shape = run.stdout.splitlines()
    package = Path(where).parent
    assert package.parent.parent.parent == venv / "lib"  # lib/pythonX.Y/site-packages/kestio
    assert meta == "kestio 4.4.0 LicenseRef-Proprietary: no licence granted numpy"
    assert shape == str(kestio.load(scan).shape)
    assert (package / "libkestIO.so.4.4.0").exists()
