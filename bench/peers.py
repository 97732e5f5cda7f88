"""The peers' side of bench/compare.sh: the same jobs done with Pillow,
OpenCV and numpy, on the files that quilm_bench made.

  peers.py file JOB IN OUT   one whole job, file to file, with Pillow
  peers.py memory PNG        in-memory kernels, one line each: name, ms
"""
import statistics
import sys
import time


def pillow_file(job, src, dst):
    from PIL import Image, ImageOps
    img = Image.open(src)
    if job == "turn90":
        img.transpose(Image.Transpose.ROTATE_90).save(dst)
    elif job == "turn90-jpeg":
        if img.mode != "RGB":  # JPEG holds no alpha
            img = img.convert("RGB")
        img.transpose(Image.Transpose.ROTATE_90).save(dst, quality=92)
    elif job == "auto-orient":
        ImageOps.exif_transpose(img).save(dst, quality=92)
    elif job == "angle30":
        img.convert("RGBA").rotate(30, Image.Resampling.BILINEAR, expand=True).save(dst)
    elif job == "angle30-jpeg":
        img.rotate(30, Image.Resampling.BILINEAR, expand=True).save(dst, quality=92)
    else:
        raise SystemExit(f"unknown job {job}")


def timed(fn, budget=1.0, least=3, most=25):
    """Median of the calls after one warm-up call, in milliseconds."""
    fn()
    times, spent = [], 0.0
    while len(times) < least or (spent < budget and len(times) < most):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        spent += times[-1]
    return statistics.median(times) * 1e3


def memory(png):
    from PIL import Image
    import numpy as np
    img = Image.open(png).convert("RGBA")
    a = np.asarray(img).copy()
    h, w = a.shape[:2]
    out = {}
    out["numpy copy"] = timed(lambda: a.copy())
    out["numpy rot90 copy"] = timed(lambda: np.ascontiguousarray(np.rot90(a)))
    out["Pillow transpose(ROTATE_90)"] = timed(lambda: img.transpose(Image.Transpose.ROTATE_90))
    out["Pillow rotate(30, expand)"] = timed(
        lambda: img.rotate(30, Image.Resampling.BILINEAR, expand=True))
    try:
        import cv2
        cv2.setNumThreads(1)
        out["OpenCV rotate"] = timed(lambda: cv2.rotate(a, cv2.ROTATE_90_COUNTERCLOCKWISE))
        # The enlarged canvas of a 30-degree turn, as Pillow's expand makes it.
        m = cv2.getRotationMatrix2D((w / 2, h / 2), 30, 1.0)
        cw = int(np.ceil(abs(w * m[0, 0]) + abs(h * m[0, 1])))
        ch = int(np.ceil(abs(w * m[0, 1]) + abs(h * m[0, 0])))
        m[0, 2] += cw / 2 - w / 2
        m[1, 2] += ch / 2 - h / 2
        out["OpenCV warpAffine (1 thread)"] = timed(
            lambda: cv2.warpAffine(a, m, (cw, ch), flags=cv2.INTER_LINEAR))
    except ImportError:
        pass
    for name, ms in out.items():
        print(f"{name}\t{ms:.3f}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "file":
        pillow_file(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "memory":
        memory(sys.argv[2])
    else:
        raise SystemExit(__doc__)
