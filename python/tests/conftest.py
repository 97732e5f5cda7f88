# The module from this tree, and the library from the release build unless
# QUILM_LIBRARY names one.
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))
if not os.environ.get("QUILM_LIBRARY"):
    built = os.path.join(here, "..", "..", "build", "release", "libquilm.so.1")
    if os.path.exists(built):
        os.environ["QUILM_LIBRARY"] = os.path.abspath(built)
