#!/usr/bin/python3
"""Auto-orient a folder of photos on a Dask distributed cluster.

    dask_auto_orient.py SRC DST                   # a LocalCluster, one worker per CPU
    dask_auto_orient.py --workers 4 SRC DST       # a LocalCluster of 4 workers
    dask_auto_orient.py --scheduler tcp://host:8786 SRC DST

Every image file under SRC (.jpg, .jpeg, .png, .bmp) is made upright into
DST by the same relative name.  Workers are processes with one thread each:
the library's error text is one per process, so the quilm module runs its
calls one at a time in a process, and a second thread would only wait.  On
a real cluster start the workers that way,

    dask-worker tcp://host:8786 --nworkers 8 --nthreads 1

with the quilm module importable (PYTHONPATH) and SRC and DST on a
filesystem that every worker sees by the same paths.

Prints one line for each file that failed and a summary; exit status 1 when
any failed.
"""
import argparse
import os
import sys

IMAGE_EXTENSIONS = (".jpg", ".jpeg", ".png", ".bmp")


def image_files(src):
    """Relative paths of the image files under src, sorted."""
    found = []
    for folder, subfolders, names in os.walk(src):
        subfolders.sort()
        for name in sorted(names):
            if name.lower().endswith(IMAGE_EXTENSIONS):
                found.append(os.path.relpath(os.path.join(folder, name), src))
    return found


def orient_batch(src, dst, rels):
    """Runs on a worker: auto-orients each file; returns (rel, message) for
    those that failed."""
    import quilm

    failed = []
    for rel in rels:
        out = os.path.join(dst, rel)
        try:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            quilm.auto_orient(os.path.join(src, rel), out)
        except (quilm.Error, OSError) as e:
            failed.append((rel, str(e)))
    return failed


def batches(items, size):
    return [items[k:k + size] for k in range(0, len(items), size)]


def run(client, src, dst, batch_size=8):
    """Auto-orients src into dst on the client's cluster; returns the list of
    (rel, message) that failed.  Files go in small batches, so that a task
    is worth its scheduling and the workers still share the load."""
    from distributed import as_completed

    src, dst = os.path.abspath(src), os.path.abspath(dst)
    rels = image_files(src)
    futures = [client.submit(orient_batch, src, dst, b, pure=False)
               for b in batches(rels, batch_size)]
    failed = []
    for future in as_completed(futures):
        failed.extend(future.result())
    return rels, sorted(failed)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Auto-orient a folder on a Dask cluster.")
    parser.add_argument("src")
    parser.add_argument("dst")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running scheduler")
    where.add_argument("--workers", type=int, default=os.cpu_count(),
                       help="worker processes of a LocalCluster (default: CPUs)")
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=60,
                        help="seconds to wait for the cluster (default 60)")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler, timeout=args.timeout)
    else:
        # Loopback only, no dashboard: nothing is served beyond this machine.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               worker_dashboard_address=None)
        client = Client(cluster, timeout=args.timeout)
    try:
        workers = client.scheduler_info()["workers"].values()
        threaded = sum(1 for w in workers if w.get("nthreads", 1) > 1)
        if threaded:
            print("note: %d workers have more than one thread; quilm runs one call at a "
                  "time in a process" % threaded, file=sys.stderr)
        rels, failed = run(client, args.src, args.dst, args.batch_size)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for rel, message in failed:
        print("failed: %s: %s" % (rel, message), file=sys.stderr)
    print("%d files on %d workers, %d failed" % (len(rels), len(workers), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
