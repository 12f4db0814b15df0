"""The exceptions and warnings of kestio, and how the extension raises and issues them."""

import errno as _errno
import os
import sys
import warnings


class Error(OSError):
    """A file set could not be read or written.

    ``filename`` names the file concerned, ``strerror`` holds the reason: the library's own
    text where it gave one, and ``errno`` is set where a system call failed.
    """

    def __str__(self):
        if self.filename is None:
            return str(self.strerror)
        return f"{self.filename}: {self.strerror}"


class FileNotFound(Error, FileNotFoundError):
    """A file of the set does not exist (also a ``FileNotFoundError``)."""


class Warning(UserWarning):  # noqa: A001 (kestio.Warning, beside kestio.Error)
    """What the library reports without failing: values out of range, inactive calibration."""


for _class in (Error, FileNotFound, Warning):
    _class.__module__ = "kestio"  # where callers name them


def error(text, filename, number=0):
    """The exception for a failure about ``filename`` (``number``: errno, 0 when none)."""
    if number == _errno.ENOENT:
        return FileNotFound(number, text, filename)
    return Error(number or None, text, filename)


_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _caller_level():
    """The stacklevel, for a warnings.warn in this package, of the first frame outside it."""
    frame = sys._getframe(1)
    level = 1
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    return level


def warn(text):
    """Issues the library's text as a kestio.Warning against the caller's line."""
    warnings.warn(text, Warning, stacklevel=_caller_level())
