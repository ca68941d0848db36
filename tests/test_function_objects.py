"""The function objects of the three modules as objects: what the cycle
collector sees of them, their lazily made __signature__ and __annotations__
under threads, and what the call boundary makes of a body that breaks the
error convention (NULL without an exception, a result with one)."""

from __future__ import annotations

import gc
import inspect
import subprocess
import sys
import threading
import weakref
from pathlib import Path

import pytest

import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from gdal_fakes import FakeGdal, FakeOgr


def fresh_worker(cls, tmp_path: Path, monkeypatch):
    """The task function that one call of an export builds, taken from the
    runner; nothing else holds it."""
    module = sys.modules[cls.__module__]
    monkeypatch.setattr(module, "ogr", FakeOgr(layers=["a"]))
    monkeypatch.setattr(module, "gdal", FakeGdal())
    handed = []

    class Capturing(cls):
        @staticmethod
        def _run_parallel(items, func):
            handed.append(func)

    store = Capturing(tmp_path / "out", "create")
    if cls is vgdb.GeoFileDatabase:
        store.gdb2shape(tmp_path / "out")
    else:
        store.tab2shp(tmp_path) if cls is vtab.TabFileDatabase else store.shp2tab(tmp_path)
    (worker,) = handed
    return worker


CLASSES = [vgdb.GeoFileDatabase, vtab.TabFileDatabase, vshp.ShapefileDatabase]


class Holder:
    pass


def through_module(fn):
    fn.__module__ = [fn]


def through_module_object(fn):
    holder = Holder()
    holder.fn = fn
    fn.__module__ = holder


def through_dict(fn):
    fn.me = fn


def through_annotations(fn):
    fn.__annotations__["return"] = fn


CYCLES = {
    "__module__ a list holding it": through_module,
    "__module__ an object holding it": through_module_object,
    "__dict__": through_dict,
    "__annotations__": through_annotations,
}


@pytest.mark.parametrize("make_cycle", CYCLES.values(), ids=CYCLES.keys())
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_cycle_through_a_function_is_collected(cls, make_cycle, tmp_path, monkeypatch):
    worker = fresh_worker(cls, tmp_path, monkeypatch)
    gone = weakref.ref(worker)
    make_cycle(worker)
    del worker
    gc.collect()
    assert gone() is None


class TrackedSignature(inspect.Signature):
    """inspect.Signature that keeps a weak reference to every one made."""

    made: list = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        type(self).made.append(weakref.ref(self))


class RacedSignature(TrackedSignature):
    """Each one waits, once made, until a second one has been made too (or a
    time limit), so that two threads that start building one function's
    signature both finish building before either can store its own."""

    both_built = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        try:
            type(self).both_built.wait()
        except threading.BrokenBarrierError:
            pass


def tracking(monkeypatch, signature_type):
    monkeypatch.setattr(inspect, "Signature", signature_type)
    monkeypatch.setattr(TrackedSignature, "made", [])


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_two_threads_building_a_signature_at_once_get_one(cls, tmp_path, monkeypatch):
    worker = fresh_worker(cls, tmp_path, monkeypatch)
    tracking(monkeypatch, RacedSignature)
    monkeypatch.setattr(RacedSignature, "both_built", threading.Barrier(2, timeout=10))
    seen = [None, None]

    def read(i):
        seen[i] = worker.__signature__

    threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(TrackedSignature.made) == 2  # both threads did build
    assert seen[0] is seen[1] is worker.__signature__
    assert str(seen[0]) == str(inspect.signature(worker))

    del seen, worker, read, threads
    gc.collect()
    assert [ref for ref in TrackedSignature.made if ref() is not None] == []


@pytest.mark.parametrize("attribute", ["__signature__", "__annotations__"])
def test_lazy_attributes_under_threads_are_one_object_per_function(attribute, tmp_path, monkeypatch):
    """Four threads over many fresh functions, switching as often as the
    interpreter lets them: each function hands every thread the same object,
    and no signature outlives its function."""
    workers = [fresh_worker(vtab.TabFileDatabase, tmp_path / str(i), monkeypatch) for i in range(100)]
    tracking(monkeypatch, TrackedSignature)
    start = threading.Barrier(4)
    seen = [[] for _ in range(4)]

    def read(i):
        start.wait()
        seen[i].extend(getattr(w, attribute) for w in workers)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    for objects in zip(*seen):
        assert all(o is objects[0] for o in objects)
    del workers, seen, threads, read, objects
    gc.collect()
    assert [ref for ref in TrackedSignature.made if ref() is not None] == []


# What the boundary makes of each faulty body of the test-only module
# _vexmora_faulty_bodies: (function, message, type of the cause or None).
FAULTY_BODIES = [
    ("null_without_error", "returned NULL without setting an exception", None),
    ("raises_without_error", "returned NULL without setting an exception", None),
    ("result_with_error", "returned a result with an exception set", "ValueError"),
]


@pytest.mark.parametrize("name, message, cause", FAULTY_BODIES, ids=[row[0] for row in FAULTY_BODIES])
def test_a_body_breaking_the_error_convention_raises_system_error(name, message, cause):
    # In a child: a boundary that lets such a body through crashes the
    # interpreter in its traceback code.
    code = f"""
import traceback, _vexmora_faulty_bodies as m
fn = m.{name}
try:
    fn()
except SystemError as e:
    assert str(e) == f"{{fn!r}} {message}", str(e)
    cause = e.__cause__
    assert (type(cause).__name__ if cause else None) == {cause!r}, repr(cause)
    if cause is not None:
        assert str(cause) == "left pending by the body" and e.__context__ is cause
    assert traceback.extract_tb(e.__traceback__)[-1].name == "{name}"
    print("ok")
else:
    print("no error")
"""
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout.strip()) == (0, "ok"), child.stderr[-3000:]
    assert child.stderr == ""
