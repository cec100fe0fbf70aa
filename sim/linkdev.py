#!/usr/bin/python3
"""Another name for simdevice.py; see its docstring for flags and commands."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from simdevice import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
