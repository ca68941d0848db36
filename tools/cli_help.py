#!/usr/bin/env python3
"""The help texts of the vexmora command, as the README holds them between
the lines "<!-- vexmora help: begin -->" and "<!-- vexmora help: end -->".

    tools/devenv run python3 tools/cli_help.py           # print them
    tools/devenv run python3 tools/cli_help.py --write   # put them into README.md
    tools/devenv run python3 tools/cli_help.py --check   # exit 1 if README.md differs
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"
BEGIN, END = "<!-- vexmora help: begin -->", "<!-- vexmora help: end -->"


def help_texts() -> str:
    # argparse wraps to the terminal's width: fixed here, for a stable text.
    os.environ["COLUMNS"] = "80"
    from quillor.vexmora.cli import build_parser
    from quillor.vexmora.cli.commands import COMMANDS

    parser = build_parser()
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    parts = [("vexmora --help", parser.format_help())]
    parts += [(f"vexmora {c.name} --help", sub.choices[c.name].format_help()) for c in COMMANDS]
    return "\n".join(f"<details><summary><code>{title}</code></summary>\n\n```text\n{text.rstrip()}\n```\n\n</details>\n"
                     for title, text in parts)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--write", action="store_true")
    group.add_argument("--check", action="store_true")
    args = parser.parse_args()
    block = help_texts()
    if not (args.write or args.check):
        print(block)
        return 0
    text = README.read_text()
    head, begin, rest = text.partition(BEGIN + "\n")
    _, end, tail = rest.partition(END)
    if not begin or not end:
        sys.exit(f"{README}: no {BEGIN} ... {END} block")
    wanted = head + begin + block + end + tail
    if args.check:
        if wanted != text:
            print(f"{README}: the help texts differ; run tools/cli_help.py --write", file=sys.stderr)
            return 1
        return 0
    README.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
