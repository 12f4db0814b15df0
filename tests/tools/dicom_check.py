#!/usr/bin/python3
"""Compares a file set that kestio from-dicom wrote with the DICOM series it came from (read with
pydicom) and with dcm2niix's conversion of the same series (read with nibabel).

dicom_check.py KESTIO DICOMDIR SCAN WORKDIR [--series UID] [--oblique] [--floats]

Every voxel of the set is matched with its voxel in the series and in dcm2niix's image: by world
position (within 1e-3 mm) for an axis-aligned series; by the nearest axis-aligned arrangement for
an oblique one, whose rotation the set does not keep. Stored values must be bit-exact where the
set keeps them, factors the slopes within six significant digits, and timing and half-life what
dcm2niix reports. Exits 0 when all holds, 1 with the first difference otherwise."""
import argparse
import glob
import json
import os
import subprocess
import sys

import nibabel
import numpy as np
import pydicom

LPS_TO_RAS = np.diag([-1.0, -1.0, 1.0])


def fail(message):
    print("MISMATCH: " + message)
    sys.exit(1)


def dicom_series(directory, series):
    """The PET slices of the series, frames by acquisition time, slices along the normal."""
    slices = []
    for root, _, names in os.walk(directory):
        for name in names:
            try:
                ds = pydicom.dcmread(os.path.join(root, name))
                if ds.get("Modality") == "PT":
                    ds.pixel_array  # a file cut short has too few pixels
            except Exception:  # not DICOM, or cut short: skipped, as the tool skips it
                continue
            if ds.get("Modality") != "PT" or (series and ds.SeriesInstanceUID != series):
                continue
            slices.append(ds)
    first = slices[0]
    iop = np.array(first.ImageOrientationPatient, float)
    normal = np.cross(iop[:3], iop[3:])
    frames = {}
    for ds in slices:
        frames.setdefault(ds.AcquisitionTime, []).append(ds)
    # Frames in the order the series numbers its images: times of day go back at midnight.
    order = sorted(frames, key=lambda t: min(int(d.InstanceNumber) for d in frames[t]))
    ordered = [sorted(frames[t], key=lambda d: np.dot(np.array(d.ImagePositionPatient, float),
                                                      normal)) for t in order]
    positions = [np.dot(np.array(d.ImagePositionPatient, float), normal) for d in ordered[0]]
    spacing = (positions[-1] - positions[0]) / (len(positions) - 1) if len(positions) > 1 else 1
    row_spacing, col_spacing = map(float, first.PixelSpacing)
    affine = np.eye(4)
    affine[:3, 0] = LPS_TO_RAS @ iop[:3] * col_spacing
    affine[:3, 1] = LPS_TO_RAS @ iop[3:] * row_spacing
    affine[:3, 2] = LPS_TO_RAS @ normal * spacing
    affine[:3, 3] = LPS_TO_RAS @ np.array(ordered[0][0].ImagePositionPatient, float)
    return ordered, affine


def arrangement(affine):
    """For each voxel axis, the world axis it runs nearest to and its direction."""
    axes = [int(np.argmax(np.abs(affine[:3, c]))) for c in range(3)]
    assert sorted(axes) == [0, 1, 2], "voxel axes do not span the world axes"
    return axes, [1 if affine[axes[c], c] > 0 else -1 for c in range(3)]


def matcher(from_affine, from_shape, to_affine, to_shape, aligned, tolerance=1e-3):
    """Maps voxel indices (x, y, z) of one grid onto the other."""
    from_axes, from_signs = arrangement(from_affine)
    to_axes, to_signs = arrangement(to_affine)

    def match(index):
        rank = [0, 0, 0]
        for c in range(3):
            v = index[c]
            rank[from_axes[c]] = v if from_signs[c] > 0 else from_shape[c] - 1 - v
        out = []
        for c in range(3):
            r = rank[to_axes[c]]
            out.append(r if to_signs[c] > 0 else to_shape[c] - 1 - r)
        if aligned:
            a = from_affine @ np.array([*index, 1.0])
            b = to_affine @ np.array([*out, 1.0])
            if np.max(np.abs(a - b)) > tolerance:
                fail("voxel %s is at %s, its match %s at %s" % (index, a[:3], out, b[:3]))
        return tuple(out)

    return match


def close(a, b):
    return a is not None and b is not None and len(a) == len(b) and \
        all(abs(x - y) <= 5e-4 for x, y in zip(a, b))


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail("%s failed: %s%s" % (" ".join(command), done.stdout, done.stderr))
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    for name in ("kestio", "dicom", "scan", "work"):
        parser.add_argument(name)
    parser.add_argument("--series", default="")
    parser.add_argument("--oblique", action="store_true")
    parser.add_argument("--unplaced", action="store_true",
                        help="the set records no orientation: its voxels are in the series' "
                             "own order (columns, rows, slices along the normal)")
    parser.add_argument("--floats", dest="exact", action="store_false",
                        help="the set was written through floats, not from the stored values")
    parser.add_argument("--activity", action="store_true",
                        help="counts converted by each slice's scale factor (7053,1009)")
    parser.add_argument("--truth", default="",
                        help="the series' timing as written (JSON): the set must agree with it, "
                             "dcm2niix is compared only where it agrees with it too")
    parser.add_argument("--tolerance", type=float, default=1e-3,
                        help="mm between a voxel and its match")
    args = parser.parse_args()

    frames, dicom_affine = dicom_series(args.dicom, args.series)
    info = json.loads(run(args.kestio, "info", args.scan, "--json", "--planes"))
    dims = info["dims"]
    nx, ny, planes, nframes = dims["x"], dims["y"], dims["planes"], dims["frames"]
    if nframes != len(frames):
        fail("%d frames, the series has %d" % (nframes, len(frames)))
    if args.unplaced:
        set_affine = dicom_affine
    else:
        exported = os.path.join(args.work, "set.nii")
        run(args.kestio, "to-nifti", args.scan, exported, "--float")
        set_affine = nibabel.load(exported).affine
    stored = np.fromfile(info["image"], "<i2").reshape(nframes, planes, ny, nx)
    factor = {(p["plane"], p["frame"]): (p["factor"], p["offset"]) for p in info["planes"]}

    dicom_shape = (int(frames[0][0].Columns), int(frames[0][0].Rows), len(frames[0]))
    to_dicom = matcher(set_affine, (nx, ny, planes), dicom_affine, dicom_shape, not args.oblique,
                       args.tolerance)

    # dcm2niix on the same series; its file name is the series UID.
    uid = args.series or frames[0][0].SeriesInstanceUID
    out = os.path.join(args.work, "d2n")
    os.makedirs(out, exist_ok=True)
    run("dcm2niix", "-b", "y", "-z", "n", "-f", "%j", "-o", out, args.dicom)
    reference = nibabel.load(glob.glob(os.path.join(out, uid + "*.nii"))[0])
    with open(glob.glob(os.path.join(out, uid + "*.json"))[0]) as f:
        sidecar = json.load(f)
    ref_data = np.asarray(reference.dataobj, dtype=np.float64)
    if ref_data.ndim == 3:
        ref_data = ref_data[..., np.newaxis]
    to_reference = matcher(set_affine, (nx, ny, planes), reference.affine, ref_data.shape[:3],
                           not args.oblique, args.tolerance)
    dcm2niix_agrees = True  # with the series' values

    checked = 0
    for f in range(nframes):
        for p in range(planes):
            calib, offset = factor[(p, f)]
            for y in range(ny):
                for x in range(nx):
                    i, j, k = to_dicom((x, y, p))
                    ds = frames[f][k]
                    slope, intercept = float(ds.RescaleSlope), float(ds.RescaleIntercept)
                    if args.activity:
                        given = ds[0x70531009].value
                        if isinstance(given, bytes):  # implicit VR: a private tag's bytes
                            given = given.decode().strip("\0 ")
                        scale = float(given)
                        slope, intercept = slope * scale, intercept * scale
                    original = int(ds.pixel_array[j, i])
                    value = int(stored[f, p, y, x])
                    real = value * calib + offset
                    if args.exact:
                        if value != original:
                            fail("frame %d plane %d (%d, %d): stored %d, the series %d"
                                 % (f, p, x, y, value, original))
                        if abs(calib - slope) > 5e-6 * abs(slope) or \
                                abs(offset - intercept) > 5e-6 * abs(intercept):
                            fail("frame %d plane %d: factor %r offset %r, slope %r intercept %r"
                                 % (f, p, calib, offset, slope, intercept))
                    else:
                        # Through floats: within the plane's step, and the factor's rounding
                        # to six digits over the 32767 steps of the range.
                        if abs(real - (original * slope + intercept)) > abs(calib) * 1.2:
                            fail("frame %d plane %d (%d, %d): %r, the series %r"
                                 % (f, p, x, y, real, original * slope + intercept))
                    ri, rj, rk = to_reference((x, y, p))
                    theirs = ref_data[ri, rj, rk, f]
                    truth = original * slope + intercept
                    step = abs(calib) * (1.2 if not args.exact else 0) + 1e-5 * abs(theirs)
                    if abs(truth - theirs) > 1e-5 * abs(truth) + 1e-4:
                        dcm2niix_agrees = False
                    elif abs(real - theirs) > step + 1e-4:
                        fail("frame %d plane %d (%d, %d): %r, dcm2niix %r"
                             % (f, p, x, y, real, theirs))
                    checked += 1

    starts = [fr["start_ms"] / 1000.0 for fr in info["frames"]]
    durations = [fr["duration_ms"] / 1000.0 for fr in info["frames"]]
    if not dcm2niix_agrees:
        print("dcm2niix's values differ from the series' own: compared with those alone")
    truth = {}
    if args.truth:
        with open(args.truth) as f:
            truth = json.load(f)
        if not close(starts, truth["FrameTimesStart"]) or not close(durations,
                                                                      truth["FrameDuration"]):
            fail("frames %s + %s, the series %s + %s" % (starts, durations,
                                                          truth["FrameTimesStart"],
                                                          truth["FrameDuration"]))
    theirs = sidecar.get("FrameTimesStart", [0.0] if nframes == 1 else None)
    if truth and not close(theirs, truth["FrameTimesStart"]):
        print("dcm2niix's frame starts %s differ from the series' own %s: not compared"
              % (theirs, truth["FrameTimesStart"]))
    elif not close(starts, theirs):
        fail("frame starts %s, dcm2niix %s" % (starts, theirs))
    theirs = sidecar.get("FrameDuration", durations)
    if not close(durations, theirs):
        fail("frame durations %s, dcm2niix %s" % (durations, theirs))
    half_life = float(frames[0][0].RadiopharmaceuticalInformationSequence[0].RadionuclideHalfLife)
    if abs(info["half_life_s"] - half_life) > 1e-6 * 7000:
        fail("half-life %r, the series %r" % (info["half_life_s"], half_life))
    if "RadionuclideHalfLife" not in sidecar:
        print("dcm2niix gives no half-life: not compared")
    elif abs(info["half_life_s"] - sidecar["RadionuclideHalfLife"]) > 1e-6 * 7000:
        fail("half-life %r, dcm2niix %r" % (info["half_life_s"], sidecar["RadionuclideHalfLife"]))
    print("%d voxels of %d frames match the series and dcm2niix" % (checked, nframes))


if __name__ == "__main__":
    main()
