"""A mask and an atlas for kestio view's browser test, stored in another axis order than the set.

Usage: regions_ras.py MASK.nii OUT_DIR

MASK.nii lies on the set's grid, in the set's axis order (the phantom writes it). Written in
OUT_DIR: mask-ras.nii (the same voxels reordered to R, A, S), atlas-ras.nii (labels 2, 5 and 9,
reordered the same way), names.tsv (names for 2 and 5, none for 9) and shifted-ras.nii (the
mask moved by half a voxel, which no reordering puts on the set's grid).
"""
import os
import sys

import nibabel as nib
import numpy as np

mask_path, out = sys.argv[1], sys.argv[2]
mask = nib.load(mask_path)
inside = np.asarray(mask.dataobj) != 0
atlas = np.zeros(inside.shape, np.int16)
atlas[:, :, :5] = 5      # the first five planes
atlas[:12, 20:, :] = 9   # a block across every plane, over some of label 5
atlas[inside] = 2        # the sphere
for name, data in (('mask-ras.nii', inside.astype(np.uint8)), ('atlas-ras.nii', atlas)):
    image = nib.as_closest_canonical(nib.Nifti1Image(data, mask.affine))
    assert nib.aff2axcodes(image.affine) == ('R', 'A', 'S')
    nib.save(image, os.path.join(out, name))
assert nib.aff2axcodes(mask.affine) != ('R', 'A', 'S'), 'the set is stored RAS already'
ras = nib.load(os.path.join(out, 'mask-ras.nii'))
moved = ras.affine.copy()
moved[:3, 3] += moved[:3, 0] / 2
nib.save(nib.Nifti1Image(np.asarray(ras.dataobj), moved), os.path.join(out, 'shifted-ras.nii'))
with open(os.path.join(out, 'names.tsv'), 'w', encoding='utf-8') as table:
    table.write('index\tname\n2\tsphere\n5\tlow planes\n')
