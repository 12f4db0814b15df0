"""Images made from another, as `kestio average`, `frames`, `decay` and `suv` make them: the
plans (decay state, SUV factors), the rescale of each plane and the weighted mean are the
shared layer's code, the tool's, computed in float64.

Each function returns a Derived image in memory; Derived.save(name) writes it as a file set
with its sidecar NAME.json through kestio.save(meta=...): the same sidecar as the tool's
OUT.json (the input's keys, the set's own, the new decay state or unit).
"""

import json

import numpy as np

from . import _errors, _kestio

_INT_MAX = 2**31 - 1
_UNIT_NAMES = {2: "nCi/ml", 3: "Bq/cc"}  # the set's own units, by code, as save takes them
_NOT_STATED = 1


class Derived:
    """An image made in memory from a file set, shaped (frames, planes, y, x).

    np.asarray(derived) gives its values in float64. Where the stored values were kept (frames,
    decay_correct, suv), `stored` (int16) with `factor` and `offset` (float32, shaped (frames,
    planes)) hold them as the set will: value = stored * factor + offset. `meta` is its sidecar
    (a dict), `frame_start_ms` and `frame_duration_ms` its frames; the rest is the source's.
    """

    def __init__(self, source, starts, durations, meta, values=None, stored=None, factor=None,
                 offset=None, calibration_code=None):
        self.source = source.name
        self.frame_start_ms = np.asarray(starts, dtype=np.int32)
        self.frame_duration_ms = np.asarray(durations, dtype=np.int32)
        self.voxel_size = source.voxel_size
        self.affine = source.affine.copy()
        self._placed = source.orientation_recorded
        self.half_life_s, self.decay, self.device = source.half_life_s, source.decay, source.device
        self.calibration_code = (source.calibration_code if calibration_code is None
                                 else calibration_code)
        self.meta = meta
        self.stored, self.factor, self.offset = stored, factor, offset
        self._values = values
        data = values if values is not None else stored
        self.shape = data.shape

    def __array__(self, dtype=None, copy=None):
        if self._values is not None:
            values = self._values
        else:
            values = (self.stored.astype(np.float64) *
                      self.factor.astype(np.float64)[:, :, None, None] +
                      self.offset.astype(np.float64)[:, :, None, None])
        return values if dtype is None else values.astype(dtype)

    def __repr__(self):
        frames, planes, y, x = self.shape
        return (f"<kestio.Derived from {self.source!r}, {x} x {y} pixels, {planes} planes, "
                f"{frames} frames>")

    def save(self, name):
        """Writes the image as the file set `name` with its sidecar NAME.json (meta), as
        kestio.save writes them: staged, and put in place together."""
        from . import save

        values = self.stored if self.stored is not None else self._values
        scale = {} if self.stored is None else {"factor": self.factor, "offset": self.offset}
        save(name, values, voxel_size=self.voxel_size, frame_start_ms=self.frame_start_ms,
             frame_duration_ms=self.frame_duration_ms, half_life_s=self.half_life_s,
             decay=self.decay, device=self.device, unit=_UNIT_NAMES.get(self.calibration_code),
             affine=self.affine if self._placed else None, meta=self.meta, **scale)


def _meta_text(meta):
    if meta is None:
        return None
    if not isinstance(meta, dict):
        raise TypeError(f"meta must be a dict (a sidecar's object) or None, not {meta!r}")
    return json.dumps(meta, allow_nan=False)


def _range(image, frames):
    """The first and last frame (inclusive, from 0) of `frames`: (A, B), or None for all."""
    count = image.shape[0]
    if frames is None:
        return 0, count - 1
    try:
        first, last = (int(v) for v in frames)
    except (TypeError, ValueError):
        raise TypeError(f"frames must be (first, last), inclusive, not {frames!r}") from None
    if not 0 <= first <= last < count:
        raise ValueError(f"frames {first}:{last} is not within the image's frames 0:{count - 1}")
    return first, last


def _plan_args(image, meta):
    # The set's float32 half-life itself, as the tool takes it, not its shortest decimal.
    half_life = 0.0 if image.half_life_s is None else float(np.float32(image.half_life_s))
    return (image.name, image.frame_start_ms, image.frame_duration_ms, half_life,
            image.calibration_code, _meta_text(meta))


def _sidecar(image, meta_text, kept):
    return json.loads(_kestio.sidecar_keeping(image.name, meta_text, kept))


def _rescaled(image, by, meta_text, calibration_code=None):
    """The image with each frame's factor and offset multiplied by by[f], its stored values
    kept; the sidecar `meta_text` with the lists of frames that do not cover them left out."""
    factor, offset = _kestio.rescaled(image.factor, image.offset, list(by))
    return Derived(image, image.frame_start_ms, image.frame_duration_ms,
                   _sidecar(image, meta_text, list(range(image.shape[0]))),
                   stored=image.read("stored"), factor=factor, offset=offset,
                   calibration_code=calibration_code)


def average(image, frames=None, meta=None):
    """The duration-weighted mean of frames (first, last) (inclusive, from 0; None: all) as an
    image of one frame, starting with the first and lasting their durations' sum; a gap
    between two of them is issued as a kestio.Warning and is not in the mean."""
    first, last = _range(image, frames)
    starts = image.frame_start_ms[first:last + 1]
    durations = image.frame_duration_ms[first:last + 1]
    weights, gaps = _kestio.duration_weights(list(starts / 1000.0), list(durations / 1000.0),
                                             first)
    total = int(np.sum(durations, dtype=np.int64))
    if not weights or total > _INT_MAX:
        raise ValueError(f"frames {first} to {last} last {total} ms in all: no duration to weigh "
                         "them by")
    mean = np.zeros((1,) + tuple(image.shape[1:]), dtype=np.float64)
    for f, weight in zip(range(first, last + 1), weights):
        _kestio.add_weighted(mean, image.frame(f), weight)
    for gap in gaps:
        _errors.warn(f"{image.name}: {gap}: the gap is not in the average, which lasts the "
                     "frames' durations only")
    return Derived(image, [starts[0]], [total], _sidecar(image, _meta_text(meta), []),
                   values=mean)


def frames(image, frames, meta=None):  # noqa: A001 (kestio.frames, as the tool names it)
    """Frames (first, last) (inclusive, from 0) as a dynamic image: every plane's stored
    values, factor and offset as they are; the sidecar's per-frame lists cut to them."""
    first, last = _range(image, frames)
    stored = np.stack([image.frame(f, "stored") for f in range(first, last + 1)])
    return Derived(image, image.frame_start_ms[first:last + 1],
                   image.frame_duration_ms[first:last + 1],
                   _sidecar(image, _meta_text(meta), list(range(first, last + 1))), stored=stored,
                   factor=image.factor[first:last + 1].copy(),
                   offset=image.offset[first:last + 1].copy())


def decay_correct(image, to, meta=None):
    """The image decay-corrected to `to`: "injection", "scan-start", "none" (the correction
    undone) or a time in seconds on the frames' clock, each frame by its integrated factor;
    the current state from the sidecar (meta, else SCAN.json beside the set). Only the
    factors and offsets change; the new state is in the result's meta."""
    target = to if isinstance(to, str) else repr(float(to))
    factors, text, _, _ = _kestio.decay_plan(*_plan_args(image, meta), target)
    return _rescaled(image, factors, text)


def suv(image, weight=None, dose=None, injection=None, meta=None):
    """Body-weight SUV (g/mL): each value times the weight (kg) over the dose (MBq), decayed to
    the image's decay-correction reference; weight, dose and injection (HH:MM:SS on the clock
    of the sidecar's TimeZero) default to the sidecar's (meta, else SCAN.json beside the set)."""
    factors = _kestio.suv_plan(*_plan_args(image, meta), weight, dose, injection or "")
    derived = _rescaled(image, factors, _meta_text(meta), calibration_code=_NOT_STATED)
    derived.meta["Units"] = "g/mL"
    return derived
