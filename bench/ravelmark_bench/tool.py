"""The ravelmark a script runs, and its identity in the results."""

import hashlib
import os

from .environment import program
from .text import shown
from .units import MIB

# The directory the scripts and this package lie in: bench/ in the source
# tree, PREFIX/share/ravelmark installed.
HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SOURCE_TREE = os.path.dirname(HERE)
IN_SOURCE_TREE = os.path.exists(os.path.join(SOURCE_TREE, "CMakeLists.txt"))


def default_tool():
    """The ravelmark a script runs unless told: run from the source tree,
    that tree's native build; installed (in PREFIX/share/ravelmark), the
    ravelmark installed beside it."""
    tree = SOURCE_TREE
    if IN_SOURCE_TREE:
        return os.path.join(tree, "build", "native", "ravelmark")
    return os.path.join(os.path.dirname(tree), "bin", "ravelmark")


def the_tool(parser, given):
    """The absolute path of the ravelmark to run: --tool's (`given`) or the
    default; where there is none, a usage error."""
    name = given or default_tool()
    tool = program(name)
    if tool is None:
        parser.error(f"--tool {shown(name)}: no such program")
    return tool


def tool_identity(tool):
    """The SHA-256 of the tool's file, as the results name it."""
    digest = hashlib.sha256()
    with open(tool, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()
