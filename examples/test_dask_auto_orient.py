"""The Dask example on a local cluster of two single-thread workers over the
bundled samples: the same bytes as the module gives in this process."""
import os
import shutil
import subprocess
import sys

import pytest

import quilm

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "dask_auto_orient.py")
SAMPLES = os.path.join(os.path.dirname(HERE), "samples")


@pytest.fixture
def folder(tmp_path):
    """The samples, and the photo again in a subfolder; a note that is no
    image and is left alone."""
    src = tmp_path / "src"
    shutil.copytree(SAMPLES, src)
    (src / "trip").mkdir()
    shutil.copy(src / "photo.jpg", src / "trip" / "IMG_0001.JPG")
    (src / "trip" / "notes.txt").write_text("not a picture")
    return src


def expect_same_as_here(src, dst, tmp_path):
    rels = ["drawing.png", "photo.jpg", os.path.join("trip", "IMG_0001.JPG")]
    for rel in rels:
        here = tmp_path / "here.out"
        quilm.auto_orient(src / rel, here)
        assert (dst / rel).read_bytes() == here.read_bytes(), rel
    assert not (dst / "trip" / "notes.txt").exists()


def example(args):
    return subprocess.run([sys.executable, SCRIPT] + args, capture_output=True, text=True,
                          timeout=120)


def test_local_cluster_of_two_workers(folder, tmp_path):
    dst = tmp_path / "dst"
    r = example(["--workers", "2", "--batch-size", "1", str(folder), str(dst)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("3 files on 2 workers, 0 failed")
    expect_same_as_here(folder, dst, tmp_path)


def test_scheduler_address_and_a_failing_file(folder, tmp_path):
    from distributed import LocalCluster

    (folder / "trip" / "empty.jpg").write_bytes(b"")
    dst = tmp_path / "dst"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, worker_dashboard_address=None) as cluster:
        r = example(["--scheduler", cluster.scheduler_address, str(folder), str(dst)])
    assert r.returncode == 1, r.stderr
    empty = os.path.join(str(folder), "trip", "empty.jpg")
    assert ("failed: trip/empty.jpg: cannot read input file: %s\n" % empty) in r.stderr
    assert r.stdout.strip().endswith("4 files on 2 workers, 1 failed")
    expect_same_as_here(folder, dst, tmp_path)
