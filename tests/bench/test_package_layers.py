"""The benchmark package's layers: every import of every module, read from
its source, goes to its own layer or one below, and nothing imports a
command."""

import ast
import os

import pytest

from ravelmark_bench import LAYERS
from bench.scripts import BENCH

PACKAGE = os.path.join(BENCH, "ravelmark_bench")
LAYER = {module: rank for rank, (_, modules) in enumerate(LAYERS)
         for module in modules}
COMMANDS = LAYERS[-1][1]
# Left out of the .deb: what the installed sweep imports cannot be these.
NOT_INSTALLED = ["compare", "rig"]


def modules():
    return sorted(name[:-3] for name in os.listdir(PACKAGE)
                  if name.endswith(".py") and name != "__init__.py")


def imported_by(module):
    """The package's modules that `module` imports, wherever in it."""
    with open(os.path.join(PACKAGE, f"{module}.py"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module:
                found.add(node.module.split(".")[0])
            elif node.level == 1:
                found.update(alias.name for alias in node.names)
            elif (node.module or "").startswith("ravelmark_bench."):
                found.add(node.module.split(".")[1])
            else:
                assert node.level == 0, (module, ast.dump(node))
        elif isinstance(node, ast.Import):
            found.update(alias.name.split(".")[1] for alias in node.names
                         if alias.name.startswith("ravelmark_bench."))
    return found


def test_every_module_has_one_layer():
    listed = [module for _, names in LAYERS for module in names]
    assert sorted(listed) == modules(), set(listed) ^ set(modules())


@pytest.mark.parametrize("module", modules())
def test_imports_go_down(module):
    for other in imported_by(module):
        assert other in LAYER, (module, other)
        assert LAYER[other] <= LAYER[module], \
            f"{module} ({LAYERS[LAYER[module]][0]}) imports {other} " \
            f"({LAYERS[LAYER[other]][0]}), a layer above"
        assert other not in COMMANDS, f"{module} imports the command {other}"
        if module not in NOT_INSTALLED:
            assert other not in NOT_INSTALLED, \
                f"{module}, installed, imports {other}, which is not"
