"""examples/time_activity.py on the demo study: its table and its plot."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("matplotlib")

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "time_activity.py")


def test_the_worked_example_plots_the_curves_of_the_demo_study(tmp_path):
    writer = os.environ.get("KESTIO_DEMO_WRITER")
    if not writer:
        pytest.skip("the demo program is not built")
    subprocess.run([writer, str(tmp_path / "scan")], check=True, capture_output=True)
    run = subprocess.run([sys.executable, EXAMPLE, str(tmp_path / "scan"),
                          str(tmp_path / "tac.png")], capture_output=True, text=True,
                         env=os.environ)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"{tmp_path / 'scan'}: 24 frames of 47 planes, Bq/cc"
    rows = [line.split() for line in lines[2:26]]
    organ = [float(row[2]) for row in rows]
    blood = [float(row[3]) for row in rows]
    # The organ takes up tracer from the blood: blood peaks within the first minutes, the
    # organ later, and the organ ends above the blood.
    assert max(range(24), key=blood.__getitem__) < 6 < max(range(24), key=organ.__getitem__)
    assert organ[-1] > 10 * blood[-1]
    with open(tmp_path / "tac.png", "rb") as png:
        assert png.read(8) == b"\x89PNG\r\n\x1a\n"
