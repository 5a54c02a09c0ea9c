"""sysfs attributes as the kernel wrote them. Every reader takes the
directory, so that a tree built elsewhere stands in for /sys."""

import os


def sys_text(directory, name):
    """A sysfs attribute as the kernel wrote it, less its one newline; None
    where there is none."""
    try:
        with open(os.path.join(directory, name), "rb") as f:
            text = f.read()
    except OSError:
        return None
    return os.fsdecode(text[:-1] if text.endswith(b"\n") else text)


def sys_number(directory, name):
    text = sys_text(directory, name)
    try:
        return int(text)
    except (TypeError, ValueError):
        return None
