#!/usr/bin/env python3
"""release-tools/libexec/release_files.py, under the name that the README.txt
of 0.2.2.74-2 gives players: python3 scripts/release_files.py fingerprints."""
import os
import runpy
import sys

LIBEXEC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "release-tools", "libexec")
sys.path.insert(0, LIBEXEC)
runpy.run_path(os.path.join(LIBEXEC, "release_files.py"), run_name="__main__")
