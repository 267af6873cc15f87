"""Runs pytest on the given test files; exits with 77 (a skip for CTest) when pytest or numpy
is missing from this interpreter."""

import sys

# Guarded: worker processes started by the spawn method (a Dask cluster's) import this file again.
if __name__ == "__main__":
    try:
        import numpy  # noqa: F401
        import pytest
    except ImportError as missing:
        print(f"skipped: {missing}")
        sys.exit(77)

    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
