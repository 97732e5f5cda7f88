# The quilm module from this tree, for the test and for the worker
# processes it starts (which see the environment, not sys.path), and the
# library from the release build unless QUILM_LIBRARY names one.
import os
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
python = os.path.join(root, "python")
sys.path.insert(0, python)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (python, os.environ.get("PYTHONPATH")) if p)
if not os.environ.get("QUILM_LIBRARY"):
    built = os.path.join(root, "build", "release", "libquilm.so.1")
    if os.path.exists(built):
        os.environ["QUILM_LIBRARY"] = built
