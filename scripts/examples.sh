#!/usr/bin/env bash
# The inputs of the README's examples, in build/examples (the tool and NIfTI examples) and
# build/examples/dicom (the DICOM ones): the demo study as `scan`, ct.nii.gz, oblique.nii,
# wide.nii, the sidecars and meta.json the README shows, damaged copies of the study, and DICOM
# series written by pydicom. Builds what it needs first (scripts/demo.sh); nibabel and pydicom
# are Debian's (python3-nibabel, python3-pydicom: `scripts/deps.sh test` installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/demo.sh >/dev/null
python=/usr/bin/python3
out=build/examples
rm -rf "$out"
mkdir -p "$out/dicom"
for ext in kimg khdr kinfo; do cp "build/demo/scan.$ext" "$out/scan.$ext"; done

# A CT-like int16 image on one scale (0.25), LAS, frames of 60 s; an oblique one, 10 degrees
# about z; a header that declares far more data than its file holds.
"$python" - "$out" <<'PY'
import math, sys
import nibabel, numpy
out = sys.argv[1]
values = (numpy.arange(64 * 64 * 10 * 2) % 4001 - 2000).astype(numpy.int16)
ct = nibabel.Nifti1Image(values.reshape((64, 64, 10, 2), order="F"),
                         numpy.array([[-2, 0, 0, 63], [0, 2, 0, -63], [0, 0, 3, -13.5], [0, 0, 0, 1]]))
ct.header.set_xyzt_units("mm", "sec")
ct.header["pixdim"][4] = 60
ct.header.set_slope_inter(0.25, 0)
nibabel.save(ct, f"{out}/ct.nii.gz")
c, s = math.cos(math.radians(10)), math.sin(math.radians(10))
tilted = numpy.array([[-2 * c, -2 * s, 0, 4], [-2 * s, 2 * c, 0, -3], [0, 0, 2, -2], [0, 0, 0, 1]])
oblique = nibabel.Nifti1Image(numpy.arange(5 * 4 * 3 * 2, dtype=numpy.int16).reshape((5, 4, 3, 2)),
                              tilted)
oblique.header.set_xyzt_units("mm", "sec")
oblique.header["pixdim"][4] = 1
nibabel.save(oblique, f"{out}/oblique.nii")
header = nibabel.Nifti1Header()
header.set_data_shape((32767, 32767))
header.set_data_dtype(numpy.float32)
header.set_xyzt_units("mm")
with open(f"{out}/wide.nii", "wb") as f:
    f.write(header.binaryblock + b"\0" * 4 + b"\0" * 1000)
PY

# The sidecars of the from-nifti examples, and the keys BIDS-PET needs beyond the set's.
echo '{"Units": "nCi/mL"}' >"$out/nci.json"
echo '{"FrameTimesStart": [0, 60], "FrameDuration": [60, 60]}' >"$out/two.json"
echo '{"FrameTimesStart": [0, 60], "FrameDuration": [60, 0.0004]}' >"$out/bad.json"
cp examples/meta.json "$out/meta.json"

# A copy of the study with its image file cut short (d), one whose info file is no info file
# (g), and a set whose image file is a FIFO (fifo).
for ext in kimg khdr kinfo; do cp "$out/scan.$ext" "$out/d.$ext"; cp "$out/scan.$ext" "$out/g.$ext"; done
truncate -s 30000000 "$out/d.kimg"
echo "not an info file" >"$out/g.kinfo"
cp "$out/scan.khdr" "$out/fifo.khdr"
cp "$out/scan.kinfo" "$out/fifo.kinfo"
mkfifo "$out/fifo.kimg"

# DICOM series: a dynamic one (pet), two series in one directory (two), a frame missing a
# slice (missing), an oblique series (oblique).
for series in pet:dynamic two:two missing:missing oblique:oblique; do
  "$python" tests/tools/dicom_series.py "$out/dicom/${series%%:*}" "${series#*:}" >/dev/null
done
echo "inputs of the README's examples in $out (DICOM ones in $out/dicom)"
