"""A set's sidecar SCAN.json: Image.meta reads it, save(meta=...) writes it.

The rule that merges it with what the set holds (the set's values win for its device, unit,
half-life and frame timing) is the shared layer's, reached through the extension.
"""

import json

import numpy as np

from . import _kestio
from ._errors import warn


def read(image, set_keys):
    """SCAN.json of the set `image` merged with what the set holds (`set_keys`, JSON text from
    the open set), as a dict."""
    text, notes = _kestio.sidecar(image, set_keys)
    for note in notes:
        warn(note)
    return json.loads(text)


def _plain(value):
    """numpy's numbers and arrays as JSON takes them."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"meta holds {type(value).__name__}, which JSON cannot hold")


def text(meta):
    """meta (a dict of str keys, or None) as JSON text, refused before any file is written."""
    if meta is None:
        return ""
    if not isinstance(meta, dict):
        raise TypeError(f"meta must be a dict, not {type(meta).__name__}")
    if not all(isinstance(key, str) for key in meta):
        raise TypeError("meta's keys must be str")
    try:
        return json.dumps(meta, default=_plain, allow_nan=False)
    except ValueError:
        raise ValueError("meta holds a NaN or an infinity, which JSON cannot hold") from None


def fields(meta_text):
    """What meta gives the set itself (frame times, half-life, unit, device), as save's keywords;
    a ValueError when its values are not what a set can hold."""
    if not meta_text:
        return {}
    return _kestio.sidecar_fields(meta_text)


def defaults(meta_text, frames, given):
    """save's keywords `given` (frame_start_ms, frame_duration_ms, half_life_s, unit, device)
    with what meta states where they are left out, as from-nifti takes a sidecar; a ValueError
    when meta's frames are not the data's."""
    stated = fields(meta_text)
    if "frame_start_ms" in stated and len(stated["frame_start_ms"]) != frames:
        raise ValueError(
            f"meta gives frame times for {len(stated['frame_start_ms'])} frames, the data "
            f"has {frames} (data is shaped (frames, planes, y, x))")
    out = dict(given)
    if out["frame_start_ms"] is None and out["frame_duration_ms"] is None:
        out["frame_start_ms"] = stated.get("frame_start_ms")
        out["frame_duration_ms"] = stated.get("frame_duration_ms")
    if out["half_life_s"] is None:
        out["half_life_s"] = stated.get("half_life_s")
    if out["unit"] is None and "unit" in stated:
        try:  # a unit of activity concentration; counts ("CNTS") stay meta's word alone
            _kestio.unit(stated["unit"])
            out["unit"] = stated["unit"]
        except ValueError:
            pass
    if out["device"] == "":
        out["device"] = stated.get("device", "")
    return out
