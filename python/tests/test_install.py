"""cmake --install puts the package where the interpreter finds it under the prefix, with a run
path to the library installed beside it."""

import os
import subprocess
import sys

import pytest

LOAD = "import kestio, sys; print(kestio.__file__); print(kestio.load(sys.argv[1]).shape)"


def installed(build, prefix, destdir=None):
    env = dict(os.environ, DESTDIR=destdir) if destdir else os.environ
    run = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True,
                         text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def load_with(path, scan, cwd):
    # Nothing of the build tree: the package and the library come from the installation.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = path
    return subprocess.run([sys.executable, "-c", LOAD, str(scan)], capture_output=True,
                          text=True, env=env, cwd=cwd)


@pytest.fixture
def build():
    build = os.environ.get("KESTIO_BUILD_DIR")
    if not build:
        pytest.skip("KESTIO_BUILD_DIR names no build tree")
    return build


def test_a_prefix_the_interpreter_searches(build, scan, tmp_path):
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    installed(build, "/usr/local", destdir=str(tmp_path / "stage"))
    site = tmp_path / "stage/usr/local/lib" / version / "dist-packages"
    if "/usr/local/lib/" + version + "/dist-packages" not in sys.path:
        pytest.skip("this interpreter does not search /usr/local/lib/pythonX.Y/dist-packages")
    run = load_with(str(site), scan[0], tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [str(site / "kestio" / "__init__.py"), "(3, 4, 5, 6)"]


def test_another_prefix_is_named_for_pythonpath(build, scan, tmp_path):
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    out = installed(build, str(tmp_path / "opt"))
    site = tmp_path / "opt/lib" / version / "site-packages"
    assert f"does not search {site}: add it to PYTHONPATH" in out
    run = load_with(str(site), scan[0], tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[1] == "(3, 4, 5, 6)"
