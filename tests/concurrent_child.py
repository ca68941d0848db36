"""Child process of test_concurrent_writers: runs the calls its parent sends.

    python3 concurrent_child.py

Reads one JSON line per call from stdin: {"module", "cls", "path", "method",
"args", "kwargs", "threads"}, and answers each with one JSON line, {"ok":
true} or {"error": <the traceback>}. "ready" is printed once the modules are
imported, so that the parent can send its calls to several children at one
moment.
"""

from __future__ import annotations

import importlib
import json
import sys
import traceback

MODULES = {name: importlib.import_module(f"quillor.vexmora.{name}") for name in ("gdb", "tab", "shp")}


def run(call: dict) -> dict:
    module = MODULES[call["module"]]
    module.set_vexmora_threads(call.get("threads", 4))
    store = getattr(module, call["cls"])(call["path"], *call.get("init", []))
    try:
        getattr(store, call["method"])(*call.get("args", []), **call.get("kwargs", {}))
    except BaseException as error:  # Ctrl-C too: reported to the parent, which judges it
        return {"error": "".join(traceback.format_exception(error))}
    return {"ok": True}


def main() -> None:
    print("ready", flush=True)
    for line in sys.stdin:
        print(json.dumps(run(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
