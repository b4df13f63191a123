# Every target installs what is missing first, so each works on a fresh machine.
BUILD_DIR := build
APP := $(BUILD_DIR)/Quenmar.app

.PHONY: all deps configure build bundle run test bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default

bundle: build
	@scripts/assemble-bundle.sh $(BUILD_DIR)/src/vorlane_shell $(APP)
	@echo "bundle: $(APP)"

run: bundle
	@scripts/run.sh $(APP)

test: bundle
	@ctest --preset default -j2

# Debian's interpreter, which has the plotting library that the bench set-up installs.
BENCH_PYTHON ?= /usr/bin/python3

bench: bundle
	@tests/bench/install-bench-deps.sh
	@cmake --build --preset default --target quenmar_bare_webview
	@$(BENCH_PYTHON) tests/bench/side_by_side.py --app $(APP) \
		--bare $(BUILD_DIR)/tests/bench/quenmar_bare_webview --artifacts $(BUILD_DIR)/artifacts

clean:
	rm -rf $(BUILD_DIR)
