# Entry points. `make demo` and `make test` do all set-up on a fresh Debian 12
# machine (missing packages are installed through scripts/install-deps.sh).
# Every build folder `make test` makes is $(BUILD) or inside it.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# SKIP_HEAVY=1 leaves the tests labelled heavy out of `make test` (ctest
# -LE heavy), the long host suites (a full-size host, a cluster, bundler
# builds, emulated runs). The fresh-machine check sets it, since CI's own
# `make test` runs them.
SKIP_HEAVY ?=
CTEST_LABELS = $(if $(SKIP_HEAVY),-LE heavy)
# Sections of scripts/packages.txt that a target cannot do without (set per
# target below; a non-root run only warns about the other sections' packages).
DEPS_REQUIRE ?=

.PHONY: all deps configure build test demo example install clean package fresh-check

all: build

deps:
	bash scripts/install-deps.sh $(DEPS_REQUIRE)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	JOBS=$(JOBS) bash scripts/package.sh --build-dir $(BUILD) --skip-missing
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_LABELS)
	@if bash scripts/windows-tests.sh --available; then JOBS=$(JOBS) bash scripts/windows-tests.sh --linux-build $(BUILD) --build-dir $(BUILD); else echo "Windows checks skipped: mingw-w64 or wine64 is not installed"; fi

example: build
	$(BUILD)/examples/sorvane_example

demo: DEPS_REQUIRE += --require demo
demo: build
	bash scripts/demo.sh --build $(BUILD)

install: build
	cmake --install $(BUILD)

# The packages people install (Debian packages for the build machine and
# for arm64, Python wheel, npm tarball, Windows zips, NuGet package) in
# $(BUILD)/packages; `make test` builds the ones whose tools are installed
# and tests them.
package: DEPS_REQUIRE += --require package --require demo --require lv2 --require windows --require web --require dotnet --require arm64
package: build
	JOBS=$(JOBS) bash scripts/package.sh --build-dir $(BUILD)

clean:
	rm -rf $(BUILD)

# Format: every tracked C and C++ file as clang-format-14 lays it out with the
# repository's .clang-format. format-check fails on any difference (CI runs
# it); format rewrites the files.
FORMAT_FILES = git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp'
.PHONY: format format-check
format format-check: DEPS_REQUIRE += --require format
format-check: deps
	@$(FORMAT_FILES) | xargs -0 -r clang-format-14 --dry-run --Werror || { echo "Format: these files differ from .clang-format's layout; make format rewrites them" >&2; exit 1; }
	@echo "Format: every tracked C and C++ file matches .clang-format"

format: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format-14 -i

# Fresh-machine check (as root): HEAD cloned into a minimal Debian 12 root
# (debootstrap) that has only make and git, where `make test SKIP_HEAVY=1`
# and `make demo` must pass; the root is removed afterwards, the downloaded
# packages are kept in $(BUILD)/fresh-check/archives for the next run.
fresh-check: DEPS_REQUIRE += --require fresh-check
fresh-check: deps
	JOBS=$(JOBS) bash scripts/fresh-check.sh --build-dir $(BUILD)

# Windows: Sorvane.dll cross-built with mingw-w64 ($(BUILD)/win64, and the
# 32-bit DLL in $(BUILD)/win32); windows-test also runs every Windows check
# under Wine.
.PHONY: dll windows-test
dll windows-test: DEPS_REQUIRE += --require windows
dll: deps
	JOBS=$(JOBS) bash scripts/windows-tests.sh --build-only --build-dir $(BUILD)

windows-test: build
	JOBS=$(JOBS) bash scripts/windows-tests.sh --linux-build $(BUILD) --build-dir $(BUILD)

# 64-bit ARM Linux: the library, the LV2 bundle and every test suite
# cross-built with Debian's aarch64 compiler into $(BUILD)/arm64 and run
# under qemu-aarch64 (scripts/arm64-tests.sh). `make test` runs the same as
# its test arm64_emulated (label heavy).
.PHONY: arm64 arm64-instructions
arm64 arm64-instructions: DEPS_REQUIRE += --require arm64
arm64: deps
	JOBS=$(JOBS) bash scripts/arm64-tests.sh --build-dir $(BUILD)

# The instructions the ARM64 build executes per second of audio, scalar and
# NEON, counted under qemu-aarch64: bench/results/arm64-instructions.md.
arm64-instructions: arm64
	bash bench/arm64_instructions.sh --build-dir $(BUILD)

# Reliability: the suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and the concurrency tests under ThreadSanitizer (build-tsan);
# the pc_ interface fuzzed for FUZZ_SECONDS from fuzz/corpus (build-fuzz);
# an hour of audio through one instance (long-run). `reliability` is what CI
# runs after `test`.
FUZZ_SECONDS ?= 60
LONG_RUN_BUILD ?= $(BUILD)
.PHONY: check-sanitizers fuzz fuzz-long long-run reliability
check-sanitizers fuzz fuzz-long: DEPS_REQUIRE += --require reliability
check-sanitizers: deps
	JOBS=$(JOBS) bash scripts/check-sanitizers.sh all

fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-long: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh 3600

long-run: deps
	cmake -S . -B $(LONG_RUN_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(LONG_RUN_BUILD) -j $(JOBS) --target sorvane_long_run
	$(LONG_RUN_BUILD)/tests/reliability/sorvane_long_run 3600

reliability: check-sanitizers fuzz

# Benchmarks: Sorvane beside FFTW, KissFFT, Rubber Band and SoundTouch (the
# peers in bench/packages.txt are installed first), run for real in their own
# Release build; results in bench/results/latest.md. Under `make test` the
# benchmarks only run in their quick mode.
BENCH_BUILD ?= build-bench
.PHONY: bench
bench: DEPS_REQUIRE += --require bench
bench: deps
	bash scripts/install-deps.sh bench/packages.txt
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target sorvane_benchmarks
	if bash scripts/web.sh --available >/dev/null; then JOBS=$(JOBS) bash scripts/web.sh build $(WEB_BUILD); fi
	bash bench/run.sh $(BENCH_BUILD)

# Web: web/sorvane.wasm built with emscripten (in build-web) next to the
# package's loader; web-demo serves web/ on 127.0.0.1 for the demo page.
WEB_BUILD ?= build-web
WEB_PORT ?= 8000
.PHONY: web web-demo web-screenshot
web: deps
	JOBS=$(JOBS) bash scripts/web.sh build $(WEB_BUILD)

web-demo: web
	@echo "Sorvane demo page: http://127.0.0.1:$(WEB_PORT)/demo/  (Ctrl-C stops the server)"
	python3 -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory web

# The README's picture of the demo page, taken by headless Chromium.
web-screenshot: web
	cd web && node tests/browser/screenshot.js ../docs/images/web-demo.png
