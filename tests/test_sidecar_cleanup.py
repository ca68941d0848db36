"""_cleanup_sidecar of both file stores, called on its own.

It removes the files of an output's stem: `<stem>.<suffix>` with one suffix
without dots (empty included) and `<stem>.<suffix>.xml`; it leaves other
datasets whose stems merely begin with this one, other cases, directories
and dangling links, and removes a link to a file rather than its target.
How a conversion spares its own source is tested with the conversions.
"""

from __future__ import annotations

import os

import pytest

from test_file_stores import TWINS


@pytest.fixture(params=TWINS, ids=lambda t: t.cls)
def store_class(request):
    return getattr(request.param.mod, request.param.cls)


def build(root, entries):
    """Entries in `root/out`: "name" a file, "name/" a directory, "name -> target"
    a symbolic link (targets are relative to `root/out`)."""
    out = root / "out"
    out.mkdir()
    (root / "elsewhere").mkdir()
    (root / "elsewhere" / "target.dat").write_text("target")
    for entry in entries:
        if " -> " in entry:
            name, target = entry.split(" -> ")
            os.symlink(target, out / name)
        elif entry.endswith("/"):
            (out / entry).mkdir()
        else:
            (out / entry).write_text(entry)
    return out


TAB_DATASET = ["roads.tab", "roads.dat", "roads.map", "roads.id", "roads.ind"]
SHP_DATASET = ["roads.shp", "roads.shx", "roads.dbf", "roads.prj", "roads.cpg", "roads.qix"]


@pytest.mark.parametrize(
    "output, entries, kept",
    [
        pytest.param("roads.tab", TAB_DATASET + ["rivers.tab", "rivers.dat"], ["rivers.dat", "rivers.tab"], id="own dataset"),
        pytest.param("roads.tab", SHP_DATASET + ["roads.shp.xml", "roads.aux.xml"], [], id="any format of the stem"),
        pytest.param(
            "roads.tab",
            ["roads.tab", "roads.old.shp", "roads.old.dbf", "roads.old.tab", "roads.old.shp.xml", "roads.a.b"],
            ["roads.a.b", "roads.old.dbf", "roads.old.shp", "roads.old.shp.xml", "roads.old.tab"],
            id="datasets whose stem extends it",
        ),
        pytest.param(
            "roads.shp",
            ["roads.", "roads", "roadsx.shp", "roads.SHP", "Roads.dbf", "ROADS.SHP", "xroads.shp"],
            ["ROADS.SHP", "Roads.dbf", "roads", "roadsx.shp", "xroads.shp"],
            id="empty suffix, case, no dot",
        ),
        pytest.param(
            "zone[1].tab", ["zone[1].tab", "zone[1].dat", "zone1.tab", "zone].tab"], ["zone1.tab", "zone].tab"], id="brackets"
        ),
        pytest.param("a*b.shp", ["a*b.shp", "a*b.dbf", "axb.shp", "ab.shp"], ["ab.shp", "axb.shp"], id="star"),
        pytest.param("q?.shp", ["q?.shp", "qx.shp", "q.shp"], ["q.shp", "qx.shp"], id="question mark"),
        pytest.param(
            "roads.tab",
            ["roads.d/", "roads.d/inner.dat", "roads.dir -> ../elsewhere", "roads.gone -> missing.dat",
             "roads.dat -> ../elsewhere/target.dat"],
            ["roads.d", "roads.dir", "roads.gone"],
            id="directories and links",
        ),
    ],
)
def test_cleanup_removes_exactly_the_files_of_the_stem(store_class, tmp_path, output, entries, kept):
    out = build(tmp_path, entries)
    assert store_class._cleanup_sidecar(out / output) is None
    assert sorted(os.listdir(out)) == kept
    # Never beyond the names themselves: link targets and directory contents stay.
    assert (tmp_path / "elsewhere" / "target.dat").read_text() == "target"
    assert os.listdir(tmp_path / "elsewhere") == ["target.dat"]
    if "roads.d/inner.dat" in entries:
        assert os.listdir(out / "roads.d") == ["inner.dat"]


def test_cleanup_of_a_directory_not_yet_made(store_class, tmp_path):
    store_class._cleanup_sidecar(tmp_path / "not" / "yet" / "roads.tab")
    assert not (tmp_path / "not").exists()


def test_cleanup_through_an_instance(store_class, tmp_path):
    out = build(tmp_path, TAB_DATASET + ["rivers.tab"])
    store_class(out)._cleanup_sidecar(path=out / "roads.shp")
    assert os.listdir(out) == ["rivers.tab"]
