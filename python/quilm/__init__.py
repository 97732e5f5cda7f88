"""Turn and mirror image files on disk through the quilm library.

    import quilm
    quilm.auto_orient("camera.jpg", "upright.jpg")
    quilm.fixed("a.jpg", "a.jpg", 90)          # in place, lossless for a tagged JPEG
    quilm.angle("a.png", "b.png", 12.5, background="#ffffff")

Paths are str, bytes or os.PathLike.  A failure raises quilm.Error with the
library's message.  Each call and the reading of its message hold one lock,
so threads get their own messages; the calls themselves then run one at a
time in a process.  For work on many files at once use processes.

These are the library's calls, with the library's results: a JPEG written
by a pixel path carries no metadata.  The quilm command-line tool adds
lossless turns in the DCT domain and keeps metadata.

The library is found by the QUILM_LIBRARY environment variable (a path),
else beside this package where cmake installed both, else by its SONAME
libquilm.so.1 on the system's library path.
"""

import ctypes
import numbers
import operator
import os
import threading
from typing import List, Sequence, Tuple, Union

__all__ = ["Error", "fixed", "flip_h", "flip_v", "auto_orient", "angle", "LIBRARY"]
__version__ = "1.0.0"

SONAME = "libquilm.so.1"

#: What a path may be: text, the file system's bytes, or a path object.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: A background colour: (r, g, b) with each 0..255, or "#rrggbb".
Colour = Union[Sequence[int], str]


class Error(Exception):
    """A failed operation; the message is the library's."""


def _candidates() -> Tuple[List[str], bool]:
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


def _load() -> Tuple[ctypes.CDLL, str]:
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
_HEX = "0123456789abcdefABCDEF"


def _path(p: PathLike, what: str) -> bytes:
    try:
        encoded = os.fsencode(p)
    except TypeError:
        raise TypeError("%s must be str, bytes or os.PathLike, not %s"
                        % (what, type(p).__name__)) from None
    if b"\0" in encoded:
        raise ValueError("%s contains a NUL byte" % what)
    return encoded


def _colour(background: Colour) -> Tuple[int, int, int]:
    """(r, g, b) from three ints or from "#rrggbb", as the tool takes it."""
    if isinstance(background, str):
        if len(background) != 7 or background[0] != "#" or \
                any(c not in _HEX for c in background[1:]):
            raise ValueError("background must be #rrggbb, got %r" % background)
        return (int(background[1:3], 16), int(background[3:5], 16), int(background[5:7], 16))
    try:
        r, g, b = (operator.index(c) for c in background)
    except (TypeError, ValueError):
        raise TypeError("background must be three ints (r, g, b) or '#rrggbb'") from None
    if not all(0 <= c <= 255 for c in (r, g, b)):
        raise ValueError("background components must be 0..255, got (%d, %d, %d)" % (r, g, b))
    return r, g, b


def _call(fn, *args) -> None:
    with _lock:
        ok = fn(*args)
        message = _lib.quilm_last_error() if not ok else None
    if not ok:
        raise Error(os.fsdecode(message or b"unknown failure"))


def fixed(src: PathLike, dst: PathLike, degrees: int) -> None:
    """Turns src by 90, 180 or 270 degrees counter-clockwise into dst.

    degrees is taken modulo 360, so -90 turns clockwise.  A JPEG written as
    a JPEG that carries an EXIF Orientation is turned losslessly: only that
    value changes.  Anything else is decoded, turned and encoded afresh in
    the format dst's extension names (else src's).  src and dst may be the
    same file.  Raises Error with the library's message on failure,
    TypeError or OverflowError for a degrees that is no C int.
    """
    degrees = operator.index(degrees)
    if not _INT_MIN <= degrees <= _INT_MAX:
        raise OverflowError("degrees out of range of a C int: %d" % degrees)
    _call(_lib.quilm_fixed, _path(src, "src"), _path(dst, "dst"), degrees)


def flip_h(src: PathLike, dst: PathLike) -> None:
    """Mirrors src left-right into dst; losslessly as fixed() is."""
    _call(_lib.quilm_flip_h, _path(src, "src"), _path(dst, "dst"))


def flip_v(src: PathLike, dst: PathLike) -> None:
    """Mirrors src top-bottom into dst; losslessly as fixed() is."""
    _call(_lib.quilm_flip_v, _path(src, "src"), _path(dst, "dst"))


def auto_orient(src: PathLike, dst: PathLike) -> None:
    """Makes a JPEG upright by its EXIF Orientation (2 to 8) into dst.

    The pixels are decoded, turned and encoded afresh (a JPEG unless dst
    says .png or .bmp), without metadata.  Any other file is copied byte
    for byte; in place it is left as it is.
    """
    _call(_lib.quilm_auto_orient, _path(src, "src"), _path(dst, "dst"))


def angle(src: PathLike, dst: PathLike, degrees: float,
          background: Colour = (0, 0, 0)) -> None:
    """Turns src by any angle into dst, counter-clockwise for positive degrees.

    The canvas is the smallest that holds the whole turned picture, which
    is sampled bilinearly; the corners take the background colour, given
    as (r, g, b) with each 0..255 or as "#rrggbb".  Raises TypeError or
    ValueError for a bad degrees or background before any call, Error with
    the library's message on failure.
    """
    if not isinstance(degrees, numbers.Real):
        raise TypeError("degrees must be a real number, not %s" % type(degrees).__name__)
    r, g, b = _colour(background)
    _call(_lib.quilm_angle, _path(src, "src"), _path(dst, "dst"), float(degrees), r, g, b)
