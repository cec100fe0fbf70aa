"""The one way the build's generators write a file they made."""

import os


def write_if_changed(path: str, text: str) -> None:
    # An unchanged output keeps its time stamp, so nothing that depends on it
    # rebuilds; a changed one is replaced whole, never seen half written.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
