import os
import shutil

import numpy as np
import pytest

import kestio

# Under AddressSanitizer (the sanitizer build's tests) every number the info file holds is
# parsed looking at the rest of the file (strict string checks): the sets of many planes that
# take the library milliseconds take it seconds there, and one frame of them is long enough.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def many_planes(frames):
    """int16 zeros of `frames` frames (one under the sanitizers) of 32767 planes of 1 x 2."""
    return np.zeros((1 if SANITIZED else frames, 32767, 1, 2), np.int16)


@pytest.fixture
def tool():
    """The kestio command-line tool of this build."""
    path = os.environ.get("KESTIO_TOOL") or shutil.which("kestio")
    if not path:
        pytest.skip("the kestio tool is not built (KEST_TOOLS=OFF)")
    return path


def study(frames=3, planes=4, rows=5, columns=6, seed=7):
    """Calibrated values, positive and negative, a different range in every plane."""
    rng = np.random.default_rng(seed)
    data = rng.normal(0.0, 1.0, (frames, planes, rows, columns)).astype(np.float32)
    scale = (1.0 + np.arange(frames * planes, dtype=np.float32)).reshape(frames, planes, 1, 1)
    return data * scale * 100.0 + 20.0


METADATA = dict(voxel_size=(2.0, 2.5, 3.375, 0.5), frame_start_ms=[0, 60000, 120000],
                frame_duration_ms=[60000, 60000, 120000], half_life_s=6586.2, decay=0.82,
                device="scanner 1 (ring B)", unit="Bq/cc")


@pytest.fixture
def scan(tmp_path):
    """A file set of study() with every metadata field, and the array written."""
    data = study()
    name = tmp_path / "scan"
    kestio.save(name, data, **METADATA)
    return name, data
