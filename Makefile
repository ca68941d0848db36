# Everything runs inside the environment that tools/devenv provides (and
# provisions on first use): a Debian 13 root on older hosts, natively on hosts
# that already have CPython 3.13, GDAL >= 3.10 and PostGIS.

DEVENV := tools/devenv
PYTEST_ARGS ?= -q

ifeq ($(SANITIZE),1)
$(error SANITIZE=1 (a sanitizer build in build/sanitize) is not available yet)
endif

.PHONY: test demo bench provision build clean

# pytest exits 5 when it collected no test; that fails the target like any
# other non-zero status.
test:
	$(DEVENV) run python3 -m pytest $(PYTEST_ARGS) tests

demo:
	$(DEVENV) run python3 demo/demo.py

bench:
	$(DEVENV) run python3 benchmarks/run.py

provision:
	$(DEVENV) provision

build:
	$(DEVENV) run true

clean:
	rm -rf build
