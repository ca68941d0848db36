# Everything runs inside the environment that tools/devenv provides (and
# provisions on first use): a Debian 13 root on older hosts, natively on hosts
# that already have CPython 3.13, GDAL >= 3.10 and PostGIS.

DEVENV := tools/devenv
PYTEST_ARGS ?= -q

# SANITIZE=1: the extension modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/sanitize, their runtimes preloaded into
# the (uninstrumented) interpreter. Leak detection is off: the interpreter
# itself keeps memory until exit.
ifeq ($(SANITIZE),1)
export VEXMORA_BUILD_DIR := build/sanitize
export VEXMORA_CMAKE_ARGS := -DVEXMORA_SANITIZE=ON
SANITIZER_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VEXMORA_SANITIZE=1
RUN_PYTHON = $(DEVENV) run sh -c '$(SANITIZER_ENV) exec python3 "$$@"' python3
else
RUN_PYTHON = $(DEVENV) run python3
endif

.PHONY: test demo demo-commands bench provision build clean

# pytest exits 5 when it collected no test; that fails the target like any
# other non-zero status.
test:
	$(RUN_PYTHON) -m pytest $(PYTEST_ARGS) tests

demo:
	$(DEVENV) run --postgis python3 demo/demo.py

demo-commands:
	$(DEVENV) run --postgis bash demo/commands.sh

bench:
	$(DEVENV) run --postgis python3 benchmarks/run.py $(or $(SCALE),smoke)

provision:
	$(DEVENV) provision

build:
	$(DEVENV) run true

clean:
	rm -rf build
