# pip install ./python: the pure-Python module over the shared library,
# which is installed on its own (cmake --install) and found at run time.
from setuptools import setup

setup(
    name="quilm",
    version="1.0.0",
    description="Turn and mirror image files on disk (the quilm library through ctypes)",
    packages=["quilm"],
    python_requires=">=3.7",
)
