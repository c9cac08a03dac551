# Entry points. `make demo` and `make test` do all set-up on a fresh Debian 12
# machine (missing packages are installed through scripts/install-deps.sh).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo example install clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if bash scripts/windows-tests.sh --available; then JOBS=$(JOBS) bash scripts/windows-tests.sh --linux-build $(BUILD); else echo "Windows checks skipped: mingw-w64 or wine64 is not installed"; fi

example: build
	$(BUILD)/examples/sorvane_example

demo: build
	bash scripts/demo.sh --build $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)

# Windows: Sorvane.dll cross-built with mingw-w64 (build-win64, and the 32-bit
# DLL in build-win32); windows-test also runs every Windows check under Wine.
.PHONY: dll windows-test
dll: deps
	JOBS=$(JOBS) bash scripts/windows-tests.sh --build-only

windows-test: build
	JOBS=$(JOBS) bash scripts/windows-tests.sh --linux-build $(BUILD)
