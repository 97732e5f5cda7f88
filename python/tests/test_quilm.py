"""The Python module over the library: results, paths, errors, threads and
how it finds the library."""
import io
import math
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import threading

import pytest
from PIL import Image

import quilm

PACKAGE = os.path.dirname(os.path.abspath(quilm.__file__))


def pattern(w=5, h=3):
    """Every pixel different; one transparent."""
    img = Image.new("RGBA", (w, h))
    img.putdata([(40 * x, 60 * y, 7 * x + 11 * y, 255) for y in range(h) for x in range(w)])
    img.putpixel((1, 0), (1, 2, 3, 0))
    return img


def pixels(path):
    with Image.open(path) as img:
        return img.convert("RGBA").size, list(img.convert("RGBA").getdata())


def same_picture(path, expected):
    assert pixels(path) == (expected.size, list(expected.getdata()))


def exif_app1(orientation):
    """APP1 with big-endian TIFF data: IFD0 holding one Orientation SHORT."""
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1)
    tiff += struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
    body = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def jpeg_with_orientation(path, img, orientation):
    buf = io.BytesIO()
    img.convert("RGB").save(buf, "JPEG", quality=95)
    data = buf.getvalue()
    path.write_bytes(data[:2] + exif_app1(orientation) + data[2:])
    return path.read_bytes()


@pytest.fixture
def png(tmp_path):
    path = tmp_path / "in.png"
    pattern().save(path)
    return path


@pytest.mark.parametrize("call, expected", [
    (lambda s, d: quilm.fixed(s, d, 90), Image.Transpose.ROTATE_90),
    (lambda s, d: quilm.fixed(s, d, -90), Image.Transpose.ROTATE_270),
    (lambda s, d: quilm.fixed(s, d, 540), Image.Transpose.ROTATE_180),
    (quilm.flip_h, Image.Transpose.FLIP_LEFT_RIGHT),
    (quilm.flip_v, Image.Transpose.FLIP_TOP_BOTTOM),
    (lambda s, d: quilm.angle(s, d, 180.0), Image.Transpose.ROTATE_180),
])
def test_each_operation_gives_the_transposed_pixels(png, tmp_path, call, expected):
    out = tmp_path / "out.png"
    assert call(png, out) is None
    same_picture(out, pattern().transpose(expected))


def test_auto_orient_copies_a_png_and_the_angle_fills_the_corners(png, tmp_path):
    quilm.auto_orient(png, tmp_path / "copy.png")
    assert (tmp_path / "copy.png").read_bytes() == png.read_bytes()
    quilm.angle(png, tmp_path / "a.png", 45, background=(255, 0, 128))
    size, px = pixels(tmp_path / "a.png")
    assert px[0] == (255, 0, 128, 255)
    # The colour as the tool takes it too, in either letter case.
    for colour in ("#ff0080", "#FF0080"):
        quilm.angle(png, tmp_path / "b.png", 45, background=colour)
        assert (tmp_path / "b.png").read_bytes() == (tmp_path / "a.png").read_bytes()


def test_jpeg_turns_losslessly_and_auto_orient_makes_it_upright(tmp_path):
    src = tmp_path / "tagged.jpg"
    before = jpeg_with_orientation(src, pattern(16, 8), 6)
    quilm.fixed(src, tmp_path / "turned.jpg", 90)
    after = (tmp_path / "turned.jpg").read_bytes()
    assert len(after) == len(before)
    # Only the low byte of the value: 6 turned by 90 shows the pixels as stored.
    assert [i for i in range(len(before)) if before[i] != after[i]] == [31]
    assert after[31] == 1
    quilm.auto_orient(src, tmp_path / "upright.jpg")
    with Image.open(tmp_path / "upright.jpg") as img:
        assert img.size == (8, 16)
        assert "exif" not in img.info


def test_paths_as_str_bytes_and_pathlike(png, tmp_path):
    class Custom:
        def __init__(self, p):
            self.p = p

        def __fspath__(self):
            return self.p

    targets = [
        str(tmp_path / "str.png"),
        os.fsencode(tmp_path / "bytes.png"),
        tmp_path / "pathlib.png",
        Custom(str(tmp_path / "custom.png")),
        str(tmp_path / "photo-été.png"),
        os.fsencode(tmp_path) + b"/not-utf8-\xff.png",
    ]
    for target in targets:
        quilm.flip_h(png, target)
        assert os.path.exists(os.fspath(target)), target
        quilm.flip_h(target, os.fspath(target))  # and back, in place
        same_picture(os.fspath(target), pattern())


def test_failures_raise_error_with_the_library_message(png, tmp_path):
    missing = tmp_path / "missïng.jpg"
    text = tmp_path / "notes.txt"
    text.write_text("hello")
    cases = [
        (lambda: quilm.auto_orient(missing, tmp_path / "o.jpg"),
         "cannot read input file: %s" % missing),
        (lambda: quilm.fixed(png, tmp_path / "o.png", 45),
         "degrees must be 90, 180 or 270 (got 45)"),
        (lambda: quilm.angle(png, tmp_path / "o.png", math.nan),
         "angle must be finite (got nan)"),
        (lambda: quilm.angle(png, tmp_path / "o.png", 1e300),
         "angle must be finite (got inf)"),
        (lambda: quilm.flip_v(text, tmp_path / "o.png"),
         "unsupported input format: %s" % text),
        (lambda: quilm.flip_h(png, tmp_path / "no" / "o.png"),
         "failed to write output: %s" % (tmp_path / "no" / "o.png")),
    ]
    for call, message in cases:
        with pytest.raises(quilm.Error) as caught:
            call()
        assert str(caught.value) == message


@pytest.mark.parametrize("call, error", [
    (lambda p: quilm.flip_h(3, p), TypeError),
    (lambda p: quilm.flip_h(None, p), TypeError),
    (lambda p: quilm.flip_h(p, "out\0.png"), ValueError),
    (lambda p: quilm.fixed(p, p, 90.0), TypeError),
    (lambda p: quilm.fixed(p, p, 2 ** 40 + 90), OverflowError),
    (lambda p: quilm.angle(p, p, "10"), TypeError),
    (lambda p: quilm.angle(p, p, 10, background=(1, 2)), TypeError),
    (lambda p: quilm.angle(p, p, 10, background="#fff"), ValueError),
    (lambda p: quilm.angle(p, p, 10, background="#ff88zz"), ValueError),
    (lambda p: quilm.angle(p, p, 10, background="255,136,0"), ValueError),
    (lambda p: quilm.angle(p, p, 10, background=b"#ff8800"), TypeError),
    (lambda p: quilm.angle(p, p, 10, background=(0, 256, 0)), ValueError),
    (lambda p: quilm.angle(p, p, 10, background=(-5, 0, 0)), ValueError),
])
def test_bad_arguments_are_refused_before_the_call(png, call, error):
    before = png.read_bytes()
    with pytest.raises(error):
        call(png)
    assert png.read_bytes() == before


def test_threads_get_their_own_messages(png, tmp_path):
    wrong = []

    def work(n):
        for k in range(100):
            missing = tmp_path / ("missing-%d-%d.png" % (n, k))
            try:
                quilm.flip_v(missing, tmp_path / "o.png")
            except quilm.Error as e:
                if str(e) != "cannot read input file: %s" % missing:
                    wrong.append(str(e))
            quilm.flip_v(png, tmp_path / ("ok-%d.png" % n))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def load_in_child(env, cwd):
    """LIBRARY as a fresh interpreter loads it, or its import error."""
    code = "import quilm; print(quilm.LIBRARY)"
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=60)


def test_library_found_by_variable_installed_note_beside_and_soname(tmp_path):
    library = os.environ["QUILM_LIBRARY"]
    base = {k: v for k, v in os.environ.items()
            if k not in ("QUILM_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}

    # A package laid out as cmake installs it: the note points at the library.
    site = tmp_path / "prefix" / "lib" / "python3" / "site-packages"
    (site / "quilm").mkdir(parents=True)
    shutil.copy(os.path.join(PACKAGE, "__init__.py"), site / "quilm")
    libdir = tmp_path / "prefix" / "lib"
    shutil.copy(library, libdir / "libquilm.so.1")
    (site / "quilm" / "_install.py").write_text('LIBRARY = "../../../libquilm.so.1"\n')
    r = load_in_child(dict(base, PYTHONPATH=str(site)), tmp_path)
    assert r.stdout.strip() == str(libdir / "libquilm.so.1"), r.stderr

    # The variable comes first, and a wrong one is an import error naming it.
    r = load_in_child(dict(base, PYTHONPATH=str(site), QUILM_LIBRARY=library), tmp_path)
    assert r.stdout.strip() == library, r.stderr
    r = load_in_child(dict(base, PYTHONPATH=str(site), QUILM_LIBRARY="/nowhere/libquilm.so"),
                      tmp_path)
    assert r.returncode != 0
    assert "QUILM_LIBRARY=/nowhere/libquilm.so" in r.stderr

    # Beside the package itself.
    (site / "quilm" / "_install.py").unlink()
    os.replace(libdir / "libquilm.so.1", site / "quilm" / "libquilm.so.1")
    r = load_in_child(dict(base, PYTHONPATH=str(site)), tmp_path)
    assert r.stdout.strip() == str(site / "quilm" / "libquilm.so.1"), r.stderr

    # Else by its SONAME on the library path.
    (site / "quilm" / "libquilm.so.1").unlink()
    r = load_in_child(dict(base, PYTHONPATH=str(site),
                           LD_LIBRARY_PATH=os.path.dirname(library)), tmp_path)
    assert r.stdout.strip() == "libquilm.so.1", r.stderr
    r = load_in_child(dict(base, PYTHONPATH=str(site)), tmp_path)
    if r.returncode == 0:
        pytest.skip("libquilm.so.1 is installed on the system's library path")
    assert "libquilm.so.1" in r.stderr
