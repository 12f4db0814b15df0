#!/usr/bin/python3
"""Writes a small PET series the way scanner software writes one: one file per slice and frame,
file names that say nothing of the order, a rescale slope of its own for every slice, patient
data in every file. `dicom_series.py OUTDIR CASE` with CASE one of CASES below."""
import datetime
import io
import json
import math
import os
import random
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import (ExplicitVRLittleEndian, ImplicitVRLittleEndian, JPEG2000Lossless,
                         RLELossless)

PET_STORAGE = "1.2.840.10008.5.1.4.1.1.128"
CT_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
PATIENT = {"PatientName": "Doe^Jane", "PatientID": "PID-4711-XYZ", "PatientBirthDate": "19610923"}
HALF_LIFE = "6586.2"  # fluorine-18, as scanners write it

# Each case: how many frames (three or more where timing is compared: with two, dcm2niix states
# no frame starts), slices, pixels per side, orientation, and what is special.
CASES = {
    "dynamic": dict(frames=3, slices=6, size=8),
    "flipped": dict(frames=3, slices=5, size=8, rows=(-1, 0, 0), cols=(0, -1, 0)),
    "coronal": dict(frames=3, slices=4, size=8, rows=(1, 0, 0), cols=(0, 0, -1)),
    "oblique": dict(frames=3, slices=5, size=8, tilt=12.0),
    "rle": dict(frames=3, slices=4, size=16, syntax=RLELossless),
    "missing": dict(frames=3, slices=5, size=8, missing=(1, 3)),
    "unsigned": dict(frames=1, slices=3, size=8, unsigned=True),
    "eightbit": dict(frames=1, slices=3, size=8, bits=8),
    "counts": dict(frames=1, slices=3, size=8, units="CNTS", plain_slopes=True),
    "two": dict(frames=3, slices=4, size=8, second=True),
    "skewed": dict(frames=3, slices=4, size=8, skew=(1, 2)),
    # As the three big vendors write their series (the truth beside, in OUTDIR.truth.json).
    "ge": dict(frames=3, slices=4, size=8, vendor="ge", syntax=ImplicitVRLittleEndian),
    "siemens_late": dict(frames=1, slices=4, size=8, vendor="siemens", late=3000.0,
                         durations=[1200000], inject_datetime=True),
    "philips_counts": dict(frames=3, slices=3, size=8, vendor="philips", units="CNTS",
                           syntax=ImplicitVRLittleEndian, decay="ADMIN", ffs=True,
                           plain_slopes=True),
    # The clock across midnight: without AcquisitionDate, with it, and with no date at all.
    "midnight_nodate": dict(frames=3, slices=3, size=8, start=23 * 3600 + 59 * 60 + 0.5,
                            acquisition_date=False, inject=-1560.0),
    "midnight_dated": dict(frames=3, slices=3, size=8, start=23 * 3600 + 59 * 60 + 0.5,
                           inject=-1560.0, inject_datetime=True),
    "midnight_undated": dict(frames=3, slices=3, size=8, start=23 * 3600 + 59 * 60 + 0.5,
                             acquisition_date=False, no_dates=True),
    "injection_previous_day": dict(frames=3, slices=3, size=8, start=120.0, inject=-1560.0),
    # Positions written to 0.1 mm; a slice missing in every frame.
    "jitter": dict(frames=3, slices=6, size=8, jitter=True),
    "gap": dict(frames=3, slices=5, size=8, missing_all=2),
    # The same pixels as 16 stored bits and as 15 (sign-extended in 16): copied as they are, and
    # taken value by value.
    "plain16": dict(frames=3, slices=3, size=16, seed="rows", small=True, rows=(-1, 0, 0),
                    cols=(0, -1, 0)),
    "bits15": dict(frames=3, slices=3, size=16, seed="rows", small=True, rows=(-1, 0, 0),
                   cols=(0, -1, 0), stored_bits=15),
    # The benchmark's series: 24 frames of 47 slices of 128 x 128 (bench/tool_bench.cpp).
    "bench": dict(frames=24, slices=47, size=128, fast=True,
                  starts=[60.0 * f for f in range(24)], durations=[60000] * 24),
    "j2k": dict(frames=3, slices=3, size=8, syntax=JPEG2000Lossless, unsigned=True, low=True),
    # Values the set cannot take, each in one file: (frame, slice, tag, its text in the file).
    "slope_nan": dict(frames=1, slices=3, size=8, patch=(0, 1, "RescaleSlope", "NaN")),
    "slope_inf": dict(frames=1, slices=3, size=8, patch=(0, 1, "RescaleSlope", "-inf")),
    "slope_text": dict(frames=1, slices=3, size=8, patch=(0, 1, "RescaleSlope", "0.5x")),
    "slope_tiny": dict(frames=1, slices=3, size=8, patch=(0, 1, "RescaleSlope", "1e-46")),
    "slope_huge": dict(frames=1, slices=3, size=8, patch=(0, 1, "RescaleSlope", "3e38")),
    "intercept_nan": dict(frames=1, slices=3, size=8, patch=(0, 1, "RescaleIntercept", "NaN")),
    "spacing_huge": dict(frames=1, slices=3, size=8, patch=(0, 1, "PixelSpacing", "1e300")),
    "gap_huge": dict(frames=1, slices=3, size=8, patch=(0, 2, "ImagePositionPatient", "1e300")),
    # Two gates at one AcquisitionTime, told apart by TriggerTime.
    "gated": dict(frames=2, slices=3, size=8, gated=True),
    # One file twice under two names; a copy of one cut short.
    "duplicate": dict(frames=1, slices=3, size=8, duplicate=True),
    "truncated": dict(frames=3, slices=4, size=8, truncated=True),
    # Rows = Columns = 32767 declared over 8 x 8 pixels, in every pixel representation.
    "huge_signed": dict(frames=1, slices=2, size=8, declared=32767),
    "huge_unsigned": dict(frames=1, slices=2, size=8, declared=32767, unsigned=True),
    "huge_8bit": dict(frames=1, slices=2, size=8, declared=32767, bits=8),
    "huge_rle": dict(frames=1, slices=2, size=8, declared=32767, syntax=RLELossless),
}

# Written in place of a patched value, then replaced by its text in the file's bytes: pydicom
# refuses to write what the scanner software wrote.
PLACEHOLDER = "9.87654321"


def uid(rng):
    return "2.25." + str(rng.getrandbits(100))


def dicom_time(seconds):
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return "%02d%02d%09.6f" % (h, m, s)


VENDORS = {
    "ge": ("GE MEDICAL SYSTEMS", "Discovery MI", "VPFXS"),
    "siemens": ("SIEMENS", "Biograph Vision 600", "PSF+TOF 3i21s"),
    "philips": ("Philips Medical Systems", "Vereos", "BLOB-OS-TF"),
}
DAY = datetime.datetime(2024, 3, 15)


def stamp(seconds):
    """DICOM date and time of a moment given in seconds from the start of 2024-03-15."""
    moment = DAY + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y%m%d"), moment.strftime("%H%M%S.%f")


def activity_scale(slice_index):
    return 0.1234 * (1 + 0.01 * slice_index)


def rotation_x(degrees):
    a = math.radians(degrees)
    return np.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])


def pet_file(rng, series, frame, slice_index, case, pixels, slope, intercept):
    rows = np.array(case.get("rows", (1, 0, 0)), dtype=float)
    cols = np.array(case.get("cols", (0, 1, 0)), dtype=float)
    tilt = case.get("tilt", 5.0 if case.get("skew") == (frame, slice_index) else 0.0)
    rows, cols = rotation_x(tilt) @ rows, rotation_x(tilt) @ cols
    normal = np.cross(rows, cols)
    spacing = (2.0, 2.5)  # between rows, between columns
    slice_gap = 3.27  # SliceThickness says 4: the position spacing is what counts
    origin = np.array([-7.5, -112.25, 40.0]) + series["shift"]
    position = origin + slice_index * slice_gap * normal
    if case.get("ffs"):  # feet first: the patient's left on the other side
        rows = -rows

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = PET_STORAGE
    meta.MediaStorageSOPInstanceUID = uid(rng)
    meta.TransferSyntaxUID = case.get("syntax", ExplicitVRLittleEndian)
    meta.ImplementationClassUID = "2.25.1234"
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = PET_STORAGE
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "PT"
    for key, value in PATIENT.items():
        setattr(ds, key, value)
    ds.PatientSex = "F"
    ds.StudyInstanceUID = series["study"]
    ds.SeriesInstanceUID = series["uid"]
    ds.FrameOfReferenceUID = series["frame_of_reference"]
    ds.SeriesDescription = series["description"]
    ds.SeriesNumber = series["number"]
    ds.StudyDate, ds.SeriesTime = stamp(series["start"])
    ds.SeriesDate = ds.StudyDate
    vendor = VENDORS.get(case.get("vendor"), ("Acme Medical", "PETscope 5000", "OSEM 3i21s"))
    ds.Manufacturer, ds.ManufacturerModelName = vendor[:2]
    ds.InstitutionName = "General Hospital"
    ds.PatientWeight = 72.5
    ds.PatientSize = 1.68
    ds.PatientPosition = "FFS" if case.get("ffs") else "HFS"
    start = series["start"] + case.get("late", 0.0) + series["starts"][frame]
    ds.AcquisitionDate, ds.AcquisitionTime = stamp(start)
    if not case.get("acquisition_date", True):
        ds.AcquisitionDate = ""
    if case.get("no_dates"):
        ds.StudyDate = ds.SeriesDate = ds.AcquisitionDate = ""
        del ds.SeriesTime
    ds.ActualFrameDuration = series["durations"][frame]
    ds.FrameReferenceTime = series["starts"][frame] * 1000.0 + series["durations"][frame] / 2
    ds.SeriesType = ["DYNAMIC", "IMAGE"] if case["frames"] > 1 else ["STATIC", "IMAGE"]
    ds.Units = case.get("units", "BQML")
    ds.DecayCorrection = case.get("decay", "START")
    ds.DecayFactor = "%.5f" % (1.0 + 0.01 * frame)
    ds.CorrectedImage = ["DECY", "ATTN", "SCAT"]
    ds.ReconstructionMethod = vendor[2]
    ds.AttenuationCorrectionMethod = "CT-based"
    if case.get("vendor") == "siemens":  # the post-filter and its FWHM in mm
        ds.ConvolutionKernel = "XYZGAUSSIAN4.00"
    ds.NumberOfSlices = case["slices"]
    ds.NumberOfTimeSlices = case["frames"]
    ds.ImageIndex = frame * case["slices"] + slice_index + 1
    ds.InstanceNumber = ds.ImageIndex
    ds.ImagePositionPatient = [("%.1f" if case.get("jitter") else "%.6f") % v for v in position]
    ds.ImageOrientationPatient = ["%.8f" % v for v in np.concatenate([rows, cols])]
    ds.PixelSpacing = list(spacing)
    ds.SliceThickness = 4
    radio = Dataset()
    radio.Radiopharmaceutical = "Fluorodeoxyglucose"
    injected = stamp(series["start"] + case.get("inject", -95.5))
    radio.RadiopharmaceuticalStartTime = injected[1]
    if case.get("inject_datetime"):
        radio.RadiopharmaceuticalStartDateTime = injected[0] + injected[1]
    radio.RadionuclideTotalDose = 3.7e8
    radio.RadionuclideHalfLife = HALF_LIFE
    code = Dataset()
    code.CodeValue = "C-111A1"
    code.CodingSchemeDesignator = "SRT"
    code.CodeMeaning = "^18^Fluorine"
    radio.RadionuclideCodeSequence = Sequence([code])
    ds.RadiopharmaceuticalInformationSequence = Sequence([radio])
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = ds.Columns = case["size"]
    bits = case.get("bits", 16)
    ds.BitsAllocated = ds.BitsStored = bits
    ds.BitsStored = case.get("stored_bits", bits)
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 0 if case.get("unsigned") or bits == 8 else 1
    ds.RescaleSlope = slope
    ds.RescaleIntercept = intercept
    ds.PixelData = pixels.tobytes()
    if meta.TransferSyntaxUID == RLELossless:
        ds.compress(RLELossless, pixels)
    if meta.TransferSyntaxUID == JPEG2000Lossless:
        ds.PixelData = pydicom.encaps.encapsulate([j2k(pixels.reshape(case["size"], -1))])
        ds["PixelData"].VR = "OB"
        ds.is_implicit_VR, ds.is_little_endian = False, True
    if case.get("vendor") == "philips":
        ds.add_new(0x70530010, "LO", "Philips PET Private Group")
        ds.add_new(0x70531009, "DS", "%.6f" % activity_scale(slice_index))
    if case.get("gated"):
        ds.SeriesType = ["GATED", "IMAGE"]
        ds.AcquisitionTime = dicom_time(series["start"])
        ds.TriggerTime = frame * 400
    if case.get("declared"):
        ds.Rows = ds.Columns = case["declared"]
    patch = case.get("patch")
    if patch and patch[:2] == (frame, slice_index):
        if patch[2] == "PixelSpacing":
            ds.PixelSpacing = [PLACEHOLDER, spacing[1]]
        elif patch[2] == "ImagePositionPatient":
            ds.ImagePositionPatient = ds.ImagePositionPatient[:2] + [PLACEHOLDER]
        else:
            setattr(ds, patch[2], PLACEHOLDER)
    return ds


def j2k(pixels):
    """A lossless JPEG 2000 code stream of unsigned 16-bit pixels (Pillow, with OpenJPEG)."""
    from PIL import Image
    out = io.BytesIO()
    Image.fromarray(pixels.astype(np.uint16), mode="I;16").save(
        out, format="JPEG2000", irreversible=False, no_jp2=True)
    return out.getvalue()


def pixels_of(rng, case):
    size = case["size"]
    if case.get("fast"):  # many files: numpy's generator, seeded from the case's
        return np.random.default_rng(rng.getrandbits(32)).integers(
            -2000, 32768, size * size, dtype=np.int16)
    if case.get("bits") == 8:
        return np.array([rng.randrange(0, 256) for _ in range(size * size)], np.uint8)
    if case.get("unsigned"):
        values = [rng.randrange(0, 32768 if case.get("low") else 65536) for _ in range(size * size)]
        if not case.get("low"):
            values[0] = 65535
        return np.array(values, np.uint16)
    top = 16384 if case.get("small") else 32768
    values = [rng.randrange(-2000, top) for _ in range(size * size)]
    values[0], values[1] = top - 1, -top  # both ends of the range survive unchanged
    return np.array(values, np.int16)


def write_series(out, rng, case, series):
    written = []
    for frame in range(case["frames"]):
        for s in range(case["slices"]):
            if case.get("missing") == (frame, s) or case.get("missing_all") == s:
                continue
            if case.get("plain_slopes"):
                slope, intercept = 0.5, 0.0
            else:
                # Sixteen characters, more digits than six: the summary line must say so.
                slope = "%.14f" % (0.0123456789123 * (1.0 + 0.37 * s + 0.11 * frame))
                intercept = "0" if s % 2 == 0 else "-1.25"
            ds = pet_file(rng, series, frame, s, case, pixels_of(rng, case), slope, intercept)
            name = "%08x" % rng.getrandbits(32) + (".dcm" if rng.random() < 0.5 else "")
            ds.save_as(os.path.join(out, name), write_like_original=False)
            if case.get("patch", ())[:2] == (frame, s):
                replace(os.path.join(out, name), PLACEHOLDER, case["patch"][3])
            written.append(name)
    first = os.path.join(out, written[0])
    with open(first, "rb") as f:
        data = f.read()
    if case.get("duplicate"):
        with open(os.path.join(out, "copy-" + written[0]), "wb") as f:
            f.write(data)
    if case.get("truncated"):
        with open(os.path.join(out, "cut-" + written[0]), "wb") as f:
            f.write(data[:-20])  # within the pixel data
    return written


def replace(path, placeholder, text):
    with open(path, "rb") as f:
        data = f.read()
    assert placeholder.encode() in data
    with open(path, "wb") as f:
        f.write(data.replace(placeholder.encode(), text.ljust(len(placeholder)).encode()))


def write_truth(path, case, series):
    """What the sidecar must say of the series: its clock, units and reconstruction."""
    late = case.get("late", 0.0)
    zero = stamp(series["start"])[1]
    inject = case.get("inject", -95.5)
    truth = {
        "TimeZero": ("%s:%s:%s" % (zero[:2], zero[2:4], zero[4:])).rstrip("0").rstrip("."),
        "ScanStart": 0,
        "FrameTimesStart": [late + s for s in series["starts"]],
        "FrameDuration": [d / 1000.0 for d in series["durations"]],
        "InjectionStart": inject,
        "ImageDecayCorrected": True,
        "ImageDecayCorrectionTime": inject if case.get("decay") == "ADMIN" else 0.0,
        "Units": "CNTS" if case.get("units") == "CNTS" else "Bq/mL",
        "BodyWeight": 72.5,
        "InjectedRadioactivity": 370.0,
    }
    recon = VENDORS.get(case.get("vendor"), (0, 0, "OSEM 3i21s"))[2]
    if "3i21s" in recon:
        truth["ReconMethodParameterValues"] = [21, 3]
    with open(path, "w") as f:
        json.dump(truth, f)


def main():
    out, name = sys.argv[1], sys.argv[2]
    case = CASES[name]
    rng = random.Random(20 + sum(map(ord, case.get("seed", name))))
    os.makedirs(out, exist_ok=True)
    study = uid(rng)
    series = dict(study=study, uid=uid(rng), frame_of_reference=uid(rng), number=3,
                  description="PET Dynamic FDG", start=10 * 3600 + 5 * 60 + 7.25,
                  starts=[0.0, 30.0, 90.5, 180.0][: case["frames"]],
                  durations=[30000, 60000, 89500, 120000][: case["frames"]],
                  shift=np.zeros(3))
    series["start"] = case.get("start", series["start"])
    series["durations"] = case.get("durations", series["durations"])
    series["starts"] = case.get("starts", series["starts"])
    write_series(out, rng, case, series)
    write_truth(out.rstrip("/") + ".truth.json", case, series)
    if case.get("second"):
        other = dict(series, uid=uid(rng), number=4, description="PET Static AC",
                     starts=[0.0, 60.0], durations=[60000, 60000], shift=np.array([0, 0, 50.0]))
        write_series(out, rng, dict(case, frames=1, slices=3), other)
        with open(os.path.join(out, "README.txt"), "w") as f:
            f.write("not an image\n")
        ct = Dataset()
        ct.file_meta = FileMetaDataset()
        ct.file_meta.MediaStorageSOPClassUID = CT_STORAGE
        ct.file_meta.MediaStorageSOPInstanceUID = uid(rng)
        ct.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian
        ct.SOPClassUID = CT_STORAGE
        ct.SOPInstanceUID = ct.file_meta.MediaStorageSOPInstanceUID
        ct.Modality = "CT"
        ct.SeriesInstanceUID = uid(rng)
        ct.save_as(os.path.join(out, "ct0001"), write_like_original=False)
    print(series["uid"])


if __name__ == "__main__":
    main()
