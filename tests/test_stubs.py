"""The type stubs against the modules they describe, and mypy --strict on
typed code that uses them.

Each stub is parsed with `ast` and compared with the imported module: the
members of each class in order, their kinds, every parameter's name, kind
and default, the module attributes and the instance attributes. The stubs'
annotations say what the methods accept at run time, which is wider than the
modules' annotation texts (any mapping as a connection, any os.PathLike as a
path), and more precise in what they return: mypy on typed code checks them,
and every annotated runtime parameter or return is annotated in the stub.
Names beginning with an underscore at a stub's top level are its own type
aliases and type variables."""

from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import geodata as gd

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_SRC = ROOT / "src" / "quillor" / "vexmora"
TESTS = ROOT / "tests"
EXAMPLES = ROOT / "examples"

CLASSES = {
    "gdb": ("GeoFileDatabase", "gdb_path"),
    "tab": ("TabFileDatabase", "tab_path"),
    "shp": ("ShapefileDatabase", "shp_path"),
}
MODULES = tuple(CLASSES)

KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
}


def runtime(name: str):
    return importlib.import_module(f"quillor.vexmora.{name}")


def stub(name: str) -> ast.Module:
    return ast.parse((PACKAGE_SRC / f"{name}.pyi").read_text(), filename=f"{name}.pyi")


def expression(text: str) -> str:
    return ast.unparse(ast.parse(text, mode="eval").body)


# -- signatures as comparable tuples ------------------------------------------


def stub_signature(fn: ast.FunctionDef) -> tuple:
    decorators = [ast.unparse(d) for d in fn.decorator_list]
    assert len(decorators) <= 1, f"{fn.name}: {decorators}"
    kind = decorators[0] if decorators else "method"
    a = fn.args
    assert a.vararg is None and a.kwarg is None, fn.name
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    params = []
    for field, args, defs in (
        ("posonlyargs", a.posonlyargs, defaults[: len(a.posonlyargs)]),
        ("args", a.args, defaults[len(a.posonlyargs) :]),
        ("kwonlyargs", a.kwonlyargs, a.kw_defaults),
    ):
        for arg, default in zip(args, defs):
            params.append(
                (
                    arg.arg,
                    KINDS[field].name,
                    None if default is None else repr(ast.literal_eval(default)),
                    arg.annotation is not None,
                )
            )
    return (fn.name, kind, params, fn.returns is not None)


def runtime_signature(name: str, member) -> tuple:
    if isinstance(member, classmethod):
        kind, fn = "classmethod", member.__func__
    elif isinstance(member, staticmethod):
        kind, fn = "staticmethod", member.__func__
    else:
        kind, fn = "method", member
    sig = inspect.signature(fn)

    def annotation(value):
        if value is inspect.Parameter.empty:
            return None
        assert isinstance(value, str), f"{name}: annotation {value!r} is not a string"
        return expression(value)

    params = [
        (
            p.name,
            p.kind.name,
            None if p.default is inspect.Parameter.empty else repr(p.default),
            annotation(p.annotation) is not None,
        )
        for p in sig.parameters.values()
    ]
    return (name, kind, params, annotation(sig.return_annotation) is not None)


def stub_class(tree: ast.Module, name: str) -> ast.ClassDef:
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name]
    return cls


def runtime_members(cls: type) -> list[tuple[str, object]]:
    """The class's own callables in definition order (no dunders but __init__)."""
    return [
        (name, member)
        for name, member in vars(cls).items()
        if (name == "__init__" or not name.startswith("__")) and (callable(member) or isinstance(member, (classmethod, staticmethod)))
    ]


@pytest.mark.parametrize("name", MODULES)
def test_stub_signatures_match_the_module(name):
    tree = stub(name)
    mod = runtime(name)
    class_name, _ = CLASSES[name]

    (setter,) = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert stub_signature(setter) == runtime_signature("set_vexmora_threads", mod.set_vexmora_threads)

    cls = stub_class(tree, class_name)
    in_stub = [stub_signature(node) for node in cls.body if isinstance(node, ast.FunctionDef)]
    at_runtime = [runtime_signature(n, m) for n, m in runtime_members(getattr(mod, class_name))]
    assert [s[0] for s in in_stub] == [s[0] for s in at_runtime], "members or their order differ"
    for want, got in zip(at_runtime, in_stub):
        name, kind, params, returns = want
        # Where the module annotates, the stub does; the stub may annotate more.
        assert got[:2] == (name, kind)
        assert [p[:3] for p in got[2]] == [p[:3] for p in params]
        assert all(g[3] for g, w in zip(got[2], params) if w[3]), got
        assert got[3] or not returns, got


# -- module and instance attributes -------------------------------------------


def stub_module_names(tree: ast.Module) -> dict[str, ast.stmt]:
    """The names a stub exports: definitions, annotated or assigned names, and
    imports re-exported in the `import x as x` form."""
    names: dict[str, ast.stmt] = {}
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and node.target.id.startswith("_"):
            continue
        if isinstance(node, ast.Assign) and all(t.id.startswith("_") for t in node.targets):
            continue
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                names[target.id] = node
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname is not None and alias.asname == alias.name.split(".")[-1]:
                    names[alias.asname] = node
    return names


@pytest.mark.parametrize("name", MODULES)
def test_stub_module_attributes_match_the_module(name):
    mod = runtime(name)
    names = stub_module_names(stub(name))
    assert sorted(names) == sorted(k for k in vars(mod) if not k.startswith("__"))

    namespace = vars(mod)
    for attr, node in names.items():
        value = namespace[attr]
        if isinstance(node, ast.ImportFrom):
            assert value is getattr(importlib.import_module(node.module), attr), attr
        elif isinstance(node, ast.Import):
            assert value is importlib.import_module(attr), attr
        elif isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias":
            assert value == eval(ast.unparse(node.value), namespace), attr
        elif isinstance(node, ast.AnnAssign):
            assert isinstance(value, eval(ast.unparse(node.annotation), namespace)), attr


@pytest.mark.parametrize("name", MODULES)
def test_stub_instance_attributes_match_an_instance(name, tmp_path):
    mod = runtime(name)
    class_name, path_attr = CLASSES[name]
    instance = getattr(mod, class_name)(tmp_path / "store", mode="create")
    declared = {
        node.target.id: ast.unparse(node.annotation)
        for node in stub_class(stub(name), class_name).body
        if isinstance(node, ast.AnnAssign)
    }
    assert path_attr in declared
    assert sorted(declared) == sorted(vars(instance))
    for attr, annotation in declared.items():
        assert isinstance(getattr(instance, attr), eval(annotation, vars(mod))), attr


def test_the_importable_package_carries_the_stubs():
    """The package that the tests import (the build's staged copy) has the
    stubs and the marker, identical to the sources."""
    staged = Path(runtime("gdb").__file__).parent
    for file_name in [f"{name}.pyi" for name in MODULES] + ["py.typed"]:
        assert (staged / file_name).read_bytes() == (PACKAGE_SRC / file_name).read_bytes(), file_name


# -- mypy -----------------------------------------------------------------------


def mypy(*args: str, cache: Path) -> subprocess.CompletedProcess[str]:
    """mypy on the package that the tests import, found as an installed,
    typed package through the search path."""
    staged_root = Path(runtime("gdb").__file__).parents[2]
    env = {**os.environ, "PYTHONPATH": str(staged_root)}
    env.pop("MYPYPATH", None)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(cache), *args],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    return tmp_path_factory.mktemp("mypy-cache")


def test_stubs_are_well_formed(mypy_cache):
    """Undefined names or malformed types in a stub would be silenced for an
    installed package, so the stubs are checked on their own (the parameters
    that the modules leave unannotated are allowed)."""
    result = mypy(
        "--strict", "--allow-untyped-defs", "--allow-incomplete-defs", "--disable-error-code", "import-untyped",
        *(str(PACKAGE_SRC / f"{name}.pyi") for name in MODULES),
        cache=mypy_cache,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_accepts_the_examples_and_typed_usage(mypy_cache):
    files = sorted(str(p) for p in EXAMPLES.glob("*.py")) + [str(TESTS / "typed_usage.py")]
    # The command is typed code on the package too.
    files += sorted(str(p) for p in (PACKAGE_SRC / "cli").glob("*.py"))
    result = mypy("--strict", *files, cache=mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_rejects_each_misuse(mypy_cache):
    """Every line of typed_misuse.py marked `# error: CODE` fails with that
    code, and no other line fails: wrong types, unknown or misplaced keywords,
    keyword-only options given by position."""
    path = TESTS / "typed_misuse.py"
    expected = {
        number: match[1]
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if (match := re.search(r"# error: ([\w-]+)$", line))
    }
    assert len(expected) >= 10
    result = mypy("--strict", str(path), cache=mypy_cache)
    reported: dict[int, set[str]] = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if match:
            assert Path(match[1]).resolve() == path, line
            reported.setdefault(int(match[2]), set()).add(match[3])
    assert reported == {number: {code} for number, code in expected.items()}, result.stdout


def test_what_the_stubs_widen_is_accepted_at_run_time(tmp_path):
    """A read-only mapping as a connection and an os.PathLike other than
    Path as a store or output path work as the stubs say."""
    from types import MappingProxyType

    class Where:
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return str(self.path)

    connection = MappingProxyType({"host": "h", "dbname": "d", "user": "u", "password": "p"})
    for name in MODULES:
        cls = getattr(runtime(name), CLASSES[name][0])
        assert cls._pg_connection_string(connection, "s") == "PG:host=h port=5432 dbname=d user=u password=p schemas=s"
        store = cls(Where(tmp_path / "store"), mode="create")
        assert getattr(store, CLASSES[name][1]) == tmp_path / "store"
    source = tmp_path / "a.shp"
    gd.make_file_dataset(source, gd.LayerSpec("a", "point", 2))
    runtime("shp").ShapefileDatabase(Where(source)).shp2tab(Where(tmp_path / "out"))
    assert (tmp_path / "out" / "a.tab").is_file()
