#!/usr/bin/python3
"""Masks and atlases for kestio stats, and what numpy finds on the same voxels.

stats_check.py make DIR      writes DIR/source.nii (RAS, three frames, a hot lesion off the
                             midline), its sidecar, masks of one region stored in several axis
                             orders and off the grid, and an atlas with its table of names
stats_check.py expect FILE   prints, as JSON, each frame's mean, sd, min, max and voxel count
                             of FILE's values (to-nifti's export of the set) inside the mask and
                             inside each label, FILE reoriented to RAS by nibabel"""
import json
import os
import sys

import nibabel
import numpy as np

SHAPE = (6, 5, 4)
AFFINE = np.array([[2.0, 0, 0, -5], [0, 2.5, 0, 7], [0, 0, 3.0, -2], [0, 0, 0, 1]])


def lesion():
    m = np.zeros(SHAPE, np.uint8)
    m[4:6, 1:3, 1:3] = 1  # on the right of the volume's x: mirrored, it would miss
    return m


def atlas():
    a = np.zeros(SHAPE, np.int16)
    a[0:2, :, :] = 3
    a[2:4, 0:2, :] = 7
    a[4:6, 3:5, 2:4] = 12
    return a


def flipped(image, axis):
    data = np.flip(np.asarray(image.dataobj), axis)
    affine = image.affine.copy()
    affine[:, 3] += affine[:, axis] * (data.shape[axis] - 1)
    affine[:, axis] = -affine[:, axis]
    return nibabel.Nifti1Image(data.copy(), affine)


def permuted(image, order):
    data = np.transpose(np.asarray(image.dataobj), order).copy()
    affine = image.affine.copy()
    affine[:, :3] = image.affine[:, list(order)]
    return nibabel.Nifti1Image(data, affine)


def make(out):
    rng = np.random.default_rng(5)
    values = rng.uniform(800, 1000, SHAPE + (3,)).astype(np.float32)
    values[lesion() > 0] += 1500
    nibabel.save(nibabel.Nifti1Image(values, AFFINE), os.path.join(out, "source.nii"))
    with open(os.path.join(out, "source.json"), "w") as f:
        json.dump({"FrameTimesStart": [0, 60, 180], "FrameDuration": [60, 120, 300],
                   "Units": "Bq/mL", "RadionuclideHalfLife": 6586.2}, f)
    ras = nibabel.Nifti1Image(lesion(), AFFINE)
    variants = {"ras": ras, "las": flipped(ras, 0), "lps": flipped(flipped(ras, 0), 1),
                "permuted": permuted(flipped(ras, 2), (2, 0, 1))}
    shifted = AFFINE.copy()
    shifted[:3, 3] += 1.5 * AFFINE[:3, 0]
    variants["shifted"] = nibabel.Nifti1Image(lesion(), shifted)
    variants["voxels"] = nibabel.Nifti1Image(lesion(), AFFINE @ np.diag([1, 1, 0.5, 1]))
    variants["volumes"] = nibabel.Nifti1Image(np.stack([lesion()] * 2, axis=-1), AFFINE)
    unplaced = nibabel.Nifti1Image(lesion(), None)
    unplaced.header.set_sform(None, code=0)
    unplaced.header.set_qform(None, code=0)
    variants["unplaced"] = unplaced
    for name, image in variants.items():
        nibabel.save(image, os.path.join(out, "mask_" + name + ".nii.gz"))
    nibabel.save(flipped(nibabel.Nifti1Image(atlas(), AFFINE), 1), os.path.join(out, "atlas.nii"))
    with open(os.path.join(out, "atlas.tsv"), "w") as f:
        f.write("index\tname\tabbreviation\n3\tleft, lateral\tLL\n7\tcentre\tC\n99\tabsent\tA\n")


def curves(values, inside):
    return [{"mean": float(np.mean(v[inside], dtype=np.float64)),
             "sd": float(np.std(v[inside], dtype=np.float64)),
             "min": float(v[inside].min()), "max": float(v[inside].max()),
             "voxels": int(inside.sum())} for v in np.moveaxis(values, -1, 0)]


def expect(exported):
    image = nibabel.as_closest_canonical(nibabel.load(exported))
    assert np.allclose(image.affine, AFFINE, atol=1e-4), image.affine
    values = np.asarray(image.dataobj)
    labels = atlas()
    print(json.dumps({"mask": curves(values, lesion() > 0),
                      "labels": {str(l): curves(values, labels == l) for l in (3, 7, 12)}}))


if __name__ == "__main__":
    {"make": make, "expect": expect}[sys.argv[1]](sys.argv[2])
