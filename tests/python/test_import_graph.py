"""The campaign package's imports, read from its source (no module is
imported): no import circle among its modules, counting the imports made
inside functions too, and no private name (``_x``) of one module used in
another, whether imported by name or read as an attribute of an imported
module."""

import ast
import pathlib

import pytest

PACKAGE = "velunith_campaign"
ROOT = pathlib.Path(__file__).resolve().parents[2] / "python" / PACKAGE


def module_files(root=ROOT, package=PACKAGE):
    """{dotted module name: path} of every module of the package."""
    out = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join([package] + parts)] = path
    return out


def _base(module, path, level):
    """The package a relative import of `level` dots in `module` starts at."""
    package = module if path.name == "__init__.py" else module.rsplit(".", 1)[0]
    for _ in range(level - 1):
        package = package.rsplit(".", 1)[0]
    return package


def _source(module, path, node):
    """The module a ``from ... import`` names, relative imports resolved."""
    if node.level:
        base = _base(module, path, node.level)
        return base + "." + node.module if node.module else base
    return node.module or ""


def imports(module, path, modules):
    """[(imported module, name or None, line)] of the module's imports of
    the package's modules; ``name`` is the name taken from that module by
    ``from m import name`` (None for a submodule or ``import m``)."""
    out = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for a in node.names:
                if a.name.split(".")[0] == PACKAGE:
                    out.append((a.name, None, node.lineno))
        elif isinstance(node, ast.ImportFrom):
            source = _source(module, path, node)
            if source.split(".")[0] != PACKAGE:
                continue
            for a in node.names:
                sub = source + "." + a.name
                if sub in modules:
                    out.append((sub, None, node.lineno))
                else:
                    out.append((source, a.name, node.lineno))
    return out


def module_aliases(module, path, modules):
    """{local name: module} of the package's modules the module binds to a
    name (``import a.b as m``, ``from . import b``, ``from . import b as m``)."""
    out = {}
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for a in node.names:
                if a.asname and a.name in modules:
                    out[a.asname] = a.name
        elif isinstance(node, ast.ImportFrom):
            source = _source(module, path, node)
            for a in node.names:
                if source + "." + a.name in modules:
                    out[a.asname or a.name] = source + "." + a.name
    return out


def private_uses(module, path, modules):
    """Texts naming each private name of another module the module uses."""
    found = []
    for source, name, line in imports(module, path, modules):
        if name and name.startswith("_") and not name.startswith("__") and source != module:
            found.append("%s:%d imports %s from %s" % (module, line, name, source))
    aliases = module_aliases(module, path, modules)
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if (
            isinstance(node, ast.Attribute)
            and isinstance(node.value, ast.Name)
            and node.value.id in aliases
            and node.attr.startswith("_")
            and not node.attr.startswith("__")
            and aliases[node.value.id] != module
        ):
            found.append(
                "%s:%d uses %s.%s" % (module, node.lineno, aliases[node.value.id], node.attr)
            )
    return found


def graph(modules):
    """{module: {imported modules}} over the package's modules."""
    g = {}
    for m, path in modules.items():
        g[m] = {s for s, _, _ in imports(m, path, modules) if s in modules and s != m}
    return g


def cycles(g):
    """The import circles of `g`: its strongly connected components of more
    than one module, each sorted (Tarjan's algorithm, iterative)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for root in sorted(g):
        if root in index:
            continue
        work = [(root, iter(sorted(g[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(g[w]))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


@pytest.fixture
def tiny_package(tmp_path):
    """A package of four modules: a and b import each other (b only inside
    a function), c takes a private name of a and reads another through a
    module alias, d only uses its own private names and a's public ones."""
    root = tmp_path / PACKAGE
    (root / "sub").mkdir(parents=True)
    files = {
        "__init__.py": "",
        "a.py": "from .b import f\n_hidden = 1\n_other = 2\n",
        "b.py": "def f():\n    from . import a\n    return a\n",
        "c.py": "from .a import _hidden\nfrom . import a as amod\nx = amod._other\n",
        "sub/__init__.py": "from .d import g\n",
        "sub/d.py": "from ..a import f as g\n_mine = 1\ny = _mine\n",
    }
    for name, text in files.items():
        (root / name).write_text(text)
    return module_files(root)


def test_the_checks_find_a_circle_and_private_names(tiny_package):
    m = tiny_package
    assert cycles(graph(m)) == [[PACKAGE + ".a", PACKAGE + ".b"]]
    found = [t for name in m for t in private_uses(name, m[name], m)]
    assert found == [
        PACKAGE + ".c:1 imports _hidden from " + PACKAGE + ".a",
        PACKAGE + ".c:3 uses " + PACKAGE + ".a._other",
    ]


def test_no_import_circle_in_the_package():
    m = module_files()
    assert PACKAGE + ".scan.run" in m
    assert cycles(graph(m)) == []


def test_no_private_name_crosses_a_module():
    m = module_files()
    found = [t for name in m for t in private_uses(name, m[name], m)]
    assert found == []
