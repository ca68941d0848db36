"""python -m quillor.vexmora: the vexmora command."""

from quillor.vexmora.cli import main

raise SystemExit(main())
