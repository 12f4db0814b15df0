"""kestio.average, frames, decay_correct and suv against the tool's outputs (the same code,
bit for bit once saved) and against the formulas in numpy."""
import json
import math
import subprocess

import numpy as np
import pytest

import kestio

from conftest import METADATA, study

HALF_LIFE = float(np.float32(METADATA["half_life_s"]))  # as the set holds it
LAMBDA = math.log(2) / HALF_LIFE
SIDECAR = {"TimeZero": "10:00:00", "ScanStart": 0, "InjectionStart": -300,
           "ImageDecayCorrected": True, "ImageDecayCorrectionTime": 0, "DecayCorrection": "START",
           "BodyWeight": 70, "InjectedRadioactivity": 300, "InjectedRadioactivityUnits": "MBq",
           "TracerName": "FDG"}
# The scanner's own factors, which a re-correction divides by instead of the computed ones.
SCANNERS = dict(SIDECAR, DecayCorrectionFactor=[1.01, 1.02, 1.03])


@pytest.fixture
def pet(tmp_path):
    """A dynamic set decay-corrected to its start, with its sidecar scan.json."""
    name = tmp_path / "scan"
    kestio.save(name, study(), **METADATA)
    (tmp_path / "scan.json").write_text(json.dumps(SIDECAR))
    return name


def integrated(start, duration, reference):
    """The frame-integrated decay factor, from the formula."""
    return (math.exp(LAMBDA * (start - reference)) * LAMBDA * duration /
            (1 - math.exp(-LAMBDA * duration)))


def saved(derived, path):
    derived.save(path)
    with kestio.open(path) as img:
        return (img.read("stored"), img.factor, img.offset, img.frame_start_ms,
                img.frame_duration_ms, img.calibration_code)


CASES = [  # the tool's arguments, and the same through the package
    ("average", ["--frames", "1:2"], lambda img: kestio.average(img, frames=(1, 2))),
    ("frames", ["--frames", "1:2"], lambda img: kestio.frames(img, (1, 2))),
    ("decay", ["--to", "injection"], lambda img: kestio.decay_correct(img, "injection")),
    ("decay", ["--to", "none"], lambda img: kestio.decay_correct(img, "none")),
    ("suv", [], lambda img: kestio.suv(img)),
    ("suv", ["--weight", "80", "--dose", "250", "--injection", "09:58:00"],
     lambda img: kestio.suv(img, weight=80, dose=250, injection="09:58:00")),
]


@pytest.mark.parametrize("command, args, make", CASES, ids=lambda c: " ".join(c)
                         if isinstance(c, list) else None)
def test_saved_results_are_the_tools_bit_for_bit(pet, tool, tmp_path, command, args, make):
    pet.with_suffix(".json").write_text(json.dumps(SCANNERS))
    subprocess.run([tool, command, str(pet), str(tmp_path / "tool"), *args], check=True,
                   capture_output=True)
    with kestio.open(pet) as img:
        derived = make(img)
    ours = saved(derived, tmp_path / "py")
    with kestio.open(tmp_path / "tool") as img:
        theirs = (img.read("stored"), img.factor, img.offset, img.frame_start_ms,
                  img.frame_duration_ms, img.calibration_code)
    for mine, tools in zip(ours, theirs):
        assert np.array_equal(mine, tools)
    with kestio.open(tmp_path / "tool") as img:  # the values before they were stored, to a step
        step = np.abs(img.factor)[:, :, None, None]
        assert np.all(np.abs(np.asarray(derived) - img.read()) <= step * (1 + 1e-6))
    tool_sidecar = json.loads((tmp_path / "tool.json").read_text())
    written = json.loads((tmp_path / "py.json").read_text())
    assert written == tool_sidecar  # the input's keys, the set's own, the new state or unit


def test_average_and_decay_follow_the_formulas(pet):
    with kestio.open(pet) as img:
        data = img.read().astype(np.float64)
        mean = np.asarray(kestio.average(img))
        start = kestio.decay_correct(img, "scan-start")
        to_injection = kestio.decay_correct(img, -300.0)
        back = kestio.decay_correct(img, "injection")
    weights = np.array(METADATA["frame_duration_ms"], float) / sum(METADATA["frame_duration_ms"])
    assert np.allclose(mean[0], np.tensordot(weights, data, 1), rtol=1e-6, atol=1e-9)
    # Already there: factor 1, the values as the library calibrates them once in float32.
    assert np.array_equal(np.asarray(start).astype(np.float32), data.astype(np.float32))
    assert to_injection.meta["DecayCorrection"] == "ADMIN"
    assert np.array_equal(np.asarray(back), np.asarray(to_injection))
    for f, (s, d) in enumerate(zip(METADATA["frame_start_ms"], METADATA["frame_duration_ms"])):
        want = integrated(s / 1000, d / 1000, -300) / integrated(s / 1000, d / 1000, 0)
        got = np.asarray(to_injection)[f] / data[f]
        assert np.allclose(got[data[f] != 0], want, rtol=1e-6), f
    assert to_injection.meta["DecayCorrectionFactor"] == pytest.approx(
        [integrated(s / 1000, d / 1000, -300) for s, d in
         zip(METADATA["frame_start_ms"], METADATA["frame_duration_ms"])], rel=1e-12)


def test_decay_there_and_back_returns_the_input_within_a_plane_step(pet, tmp_path):
    with kestio.open(pet) as img:
        kestio.decay_correct(img, "injection").save(tmp_path / "inj")
        data, step = img.read(), np.abs(img.factor)
    with kestio.open(tmp_path / "inj") as img:
        back = kestio.decay_correct(img, "scan-start")
        assert back.meta["DecayCorrection"] == "START"
    assert np.all(np.abs(np.asarray(back) - data) <= step[:, :, None, None])


def test_suv_of_a_uniform_phantom_is_the_analytic_value(tmp_path):
    concentration = 5000.0  # Bq/mL, decay-corrected to the injection
    name = tmp_path / "phantom"
    kestio.save(name, np.full((2, 3, 4, 5), 20000, np.int16), factor=0.25, unit="Bq/mL",
                frame_start_ms=[0, 60000], frame_duration_ms=[60000, 60000], half_life_s=HALF_LIFE)
    meta = {"ImageDecayCorrected": True, "ImageDecayCorrectionTime": -600, "InjectionStart": -600,
            "BodyWeight": 75, "InjectedRadioactivity": 370, "InjectedRadioactivityUnits": "MBq"}
    with kestio.open(name) as img:
        suv = kestio.suv(img, meta=meta)  # no phantom.json: the dict is the sidecar
    assert np.allclose(np.asarray(suv), concentration * 75 / 370e6 * 1000, rtol=1e-6)
    assert suv.meta["Units"] == "g/mL" and suv.calibration_code == 1
    # Decayed dose when the image is corrected to its scan's start instead.
    meta.update(ImageDecayCorrectionTime=0)
    with kestio.open(name) as img:
        later = kestio.suv(img, meta=meta)
    assert np.allclose(np.asarray(later), concentration * 75 / (370e6 * math.exp(-LAMBDA * 600))
                       * 1000, rtol=1e-6)


@pytest.mark.parametrize("call, message", [
    (lambda img: kestio.decay_correct(img, "injection"), "scan.json is missing: the image's decay "
     r"correction \(ImageDecayCorrected\) is not known"),
    (lambda img: kestio.decay_correct(img, "injection", meta={"ImageDecayCorrected": False}),
     "meta: InjectionStart is missing"),
    (lambda img: kestio.suv(img, meta={"ImageDecayCorrected": False}), "no body weight"),
    (lambda img: kestio.decay_correct(img, "later", meta={"ImageDecayCorrected": False}),
     "later"),
    (lambda img: kestio.suv(img, meta={"BodyWeight": "heavy"}), "meta: BodyWeight is not a number"),
    (lambda img: kestio.average(img, frames=(2, 1)), "frames 2:1 is not within"),
])
def test_refusals_name_what_is_missing(tmp_path, call, message):
    name = tmp_path / "scan"
    kestio.save(name, study(), **METADATA)
    with kestio.open(name) as img, pytest.raises(ValueError, match=message):
        call(img)


def test_a_sidecar_that_is_not_json_is_an_error_naming_it(pet):
    pet.with_suffix(".json").write_text("{not json")
    with kestio.open(pet) as img, pytest.raises(kestio.Error, match="scan.json: not JSON"):
        kestio.decay_correct(img, "injection")
