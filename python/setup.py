"""The build of `pip install ./python`: the extension kestio._kestio made by the project's own
CMake build (one description of how it builds, the tests' own), with the library beside it in
the package, found there through the extension's run path ($ORIGIN)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def version():
    """The project's version, as its CMakeLists.txt gives it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(kestIO VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("KESTIO_BUILD_JOBS", "4")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKEST_TESTS=OFF", "-DKEST_TOOLS=OFF",
                        "-DKEST_PYTHON=ON", "-DKEST_PYTHON_WHEEL=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_kestio", "-j", jobs],
                       check=True)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = build / "python" / "kestio" / target.name
        shutil.copy2(built, target)
        library = build / f"libkestIO.so.{version()}"
        shutil.copy2(library, target.parent / library.name)


setup(version=version(), ext_modules=[Extension("kestio._kestio", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
