"""Turn and mirror image files on disk through the quilm library.

    import quilm
    quilm.auto_orient("camera.jpg", "upright.jpg")
    quilm.fixed("a.jpg", "a.jpg", 90)          # in place, lossless for a tagged JPEG
    quilm.angle("a.png", "b.png", 12.5, background=(255, 255, 255))

Paths are str, bytes or os.PathLike.  A failure raises quilm.Error with the
library's message.  Each call and the reading of its message hold one lock,
so threads get their own messages; the calls themselves then run one at a
time in a process.  For work on many files at once use processes.

The library is found by the QUILM_LIBRARY environment variable (a path),
else beside this package where cmake installed both, else by its SONAME
libquilm.so.1 on the system's library path.
"""

import ctypes
import numbers
import operator
import os
import threading

__all__ = ["Error", "fixed", "flip_h", "flip_v", "auto_orient", "angle", "LIBRARY"]
__version__ = "1.0.0"

SONAME = "libquilm.so.1"


class Error(Exception):
    """A failed operation; the message is the library's."""


def _candidates():
    env = os.environ.get("QUILM_LIBRARY")
    if env:
        return [env], True
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    try:
        from . import _install  # written by cmake --install
        found.append(os.path.normpath(os.path.join(here, _install.LIBRARY)))
    except ImportError:
        pass
    found.append(os.path.join(here, SONAME))
    return [p for p in found if os.path.exists(p)] + [SONAME], False


def _load():
    paths, from_env = _candidates()
    errors = []
    for path in paths:
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            errors.append(str(e))
    where = "QUILM_LIBRARY=" + paths[0] if from_env else SONAME
    raise ImportError("quilm: cannot load the library (%s): %s" % (where, "; ".join(errors)))


_lib, LIBRARY = _load()
_lock = threading.Lock()

_lib.quilm_last_error.restype = ctypes.c_char_p
_lib.quilm_last_error.argtypes = []
for _name in ("quilm_flip_h", "quilm_flip_v", "quilm_auto_orient"):
    getattr(_lib, _name).argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    getattr(_lib, _name).restype = ctypes.c_int
_lib.quilm_fixed.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
_lib.quilm_fixed.restype = ctypes.c_int
_lib.quilm_angle.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_float,
                             ctypes.c_int, ctypes.c_int, ctypes.c_int]
_lib.quilm_angle.restype = ctypes.c_int

_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1


def _path(p, what):
    try:
        p = os.fsencode(p)
    except TypeError:
        raise TypeError("%s must be str, bytes or os.PathLike, not %s"
                        % (what, type(p).__name__)) from None
    if b"\0" in p:
        raise ValueError("%s contains a NUL byte" % what)
    return p


def _call(fn, *args):
    with _lock:
        ok = fn(*args)
        message = _lib.quilm_last_error() if not ok else None
    if not ok:
        raise Error(os.fsdecode(message or b"unknown failure"))


def fixed(src, dst, degrees):
    """Turns by 90, 180 or 270 degrees counter-clockwise (taken modulo 360)."""
    degrees = operator.index(degrees)
    if not _INT_MIN <= degrees <= _INT_MAX:
        raise OverflowError("degrees out of range of a C int: %d" % degrees)
    _call(_lib.quilm_fixed, _path(src, "src"), _path(dst, "dst"), degrees)


def flip_h(src, dst):
    """Mirrors left-right."""
    _call(_lib.quilm_flip_h, _path(src, "src"), _path(dst, "dst"))


def flip_v(src, dst):
    """Mirrors top-bottom."""
    _call(_lib.quilm_flip_v, _path(src, "src"), _path(dst, "dst"))


def auto_orient(src, dst):
    """Makes a JPEG upright by its EXIF Orientation; copies any other file."""
    _call(_lib.quilm_auto_orient, _path(src, "src"), _path(dst, "dst"))


def angle(src, dst, degrees, background=(0, 0, 0)):
    """Turns by any angle, counter-clockwise for positive degrees, onto a
    canvas that holds the whole picture; background is (r, g, b), 0..255."""
    if not isinstance(degrees, numbers.Real):
        raise TypeError("degrees must be a real number, not %s" % type(degrees).__name__)
    degrees = float(degrees)
    try:
        r, g, b = (operator.index(c) for c in background)
    except (TypeError, ValueError):
        raise TypeError("background must be three ints (r, g, b)") from None
    if not all(0 <= c <= 255 for c in (r, g, b)):
        raise ValueError("background components must be 0..255, got (%d, %d, %d)" % (r, g, b))
    _call(_lib.quilm_angle, _path(src, "src"), _path(dst, "dst"), degrees, r, g, b)
