# Every target installs what is missing first, so each works on a fresh machine.
BUILD_DIR := build
APP := $(BUILD_DIR)/Quenmar.app

.PHONY: all deps configure build bundle run test test-asan bench fuzz package clean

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

# The unit, framework, GTK and service suites once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checking on; the toolkit's own one-time allocations are
# suppressed in tests/sanitizers/lsan.supp).
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan --target quenmar_unit_tests shellkit_tests shellkit_gtk_tests
	@ctest --preset asan -j2

# Each fuzz target for FUZZ_SECONDS (60 by default), then the service's HTTP API for
# HTTP_FUZZ_SECONDS (600 by default; two minutes of it are part of the test suite).
fuzz:
	@tests/fuzz/run.sh

package: bundle
	@scripts/package-deb.sh $(APP) $(BUILD_DIR)

# Debian's interpreter, which has the plotting library that the bench set-up installs.
BENCH_PYTHON ?= /usr/bin/python3

# Start-up side by side with a bare web view and a browser (the shell-only figures among them),
# then the console's footage work, menu commands and page calls.
bench: bundle
	@tests/bench/install-bench-deps.sh
	@cmake --build --preset default --target quenmar_bare_webview
	@$(BENCH_PYTHON) tests/bench/side_by_side.py --app $(APP) \
		--bare $(BUILD_DIR)/tests/bench/quenmar_bare_webview --artifacts $(BUILD_DIR)/artifacts
	@$(BENCH_PYTHON) tests/bench/footage_bench.py
	@$(BENCH_PYTHON) tests/bench/probe_bench.py
	@/usr/bin/python3 tests/bench/slow_clients_bench.py
	@python3 tests/bench/menu_bench.py --app $(APP)
	@tests/bench/invoke_bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan
