"""Runs pytest on the given test files; exits with 77 (a skip for CTest) when pytest or numpy
is missing from this interpreter."""

import sys

try:
    import numpy  # noqa: F401
    import pytest
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
