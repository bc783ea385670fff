# The two commands of the README: `make demo` and `make test`.
# Everything else here is a step they share, or a release step: `make wheel`,
# `make sdist`, `make docs`.
BUILD_DIR ?= build/release
VENV      := .venv
VENV_BIN  := $(abspath $(VENV))/bin
PY        := $(VENV)/bin/python
# CMake and Ninja come from the venv (requirements-dev.txt); CMake finds Ninja
# on PATH, so the venv's bin goes first for every CMake and CTest run.
CMAKE     := PATH="$(VENV_BIN):$$PATH" $(VENV_BIN)/cmake
CTEST     := PATH="$(VENV_BIN):$$PATH" $(VENV_BIN)/ctest
JOBS      ?= 2

.PHONY: demo test deps configure module build test-cpp test-py test-types test-install test-old-root test-sanitize fuzz fuzz-build clean bench-core bench-scaling bench-corpus bench-peers bench-package wheel sdist docs

# What to install: `test` (everything) or `demo` (the demo's smaller set).
DEPS      ?= test
# The C++ tests in the build: ON for `make test`, OFF for `make demo` (no GoogleTest).
TESTS     ?= ON

deps:
	@scripts/bootstrap.sh $(DEPS)

# One configuration serves both commands: `make demo` builds the extension
# module alone (without the C++ tests), `make test` everything (C++ tests and
# fuzz-target replays too).
configure: deps
	@$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORRIN_BUILD_TESTS=$(TESTS) -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

module: configure
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target _korrin

build: configure
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	@$(CTEST) --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The package's Python sources (python/) and the built extension (the build
# directory) side by side on the path, as an installed wheel lays them out.
PYPATH    = $(abspath $(BUILD_DIR)):$(abspath python)

test-py: module
	@PYTHONPATH=$(PYPATH) $(PY) -m pytest -q tests

# Types: the package under mypy --strict, and the extension module's stub
# against the built module (stubtest).  mypy reads the stub package's
# __init__.pyi as _korrin.pyi from a directory of its own.
STUB_DIR := build/stubs
test-types: module
	@mkdir -p $(STUB_DIR) && cp python/_korrin-stubs/__init__.pyi $(STUB_DIR)/_korrin.pyi
	@MYPYPATH=$(abspath $(STUB_DIR)):$(abspath python) $(VENV_BIN)/mypy --strict \
	  python/korrin examples/sklearn_pipeline.py
	@MYPYPATH=$(abspath $(STUB_DIR)) PYTHONPATH=$(abspath $(BUILD_DIR)) \
	  $(PY) -m mypy.stubtest _korrin --allowlist scripts/stubtest_allowlist.txt

# The release wheel, manylinux2014 (glibc 2.17): the module built with Zig's
# clang for that glibc and linked with static RE2, Abseil and ICU built from
# the pinned Debian sources (scripts/wheel-deps.lock; built once, then cached
# under ~/.cache/korrin/wheel-deps), tagged by auditwheel, written to
# DIST_DIR, then checked: the tag, the size, the symbol versions, no library
# beyond the manylinux base, and a fresh environment imports it with Debian's
# copies of those libraries hidden.  WHEEL_BUILD_DIR, when set, is the
# module's CMake build directory (default: one per set of libraries under
# build/wheel).
DIST_DIR        ?= dist
wheel: deps
	@WHEEL_BUILD_DIR=$(WHEEL_BUILD_DIR) DIST_DIR=$(DIST_DIR) scripts/build_wheel.sh
	@DIST_DIR=$(DIST_DIR) scripts/check_wheel.sh

# The wheel's module in a Debian 11 root (glibc 2.31, made with debootstrap
# once and cached under ~/.cache/korrin/old-root): resolved by that root's
# loader, imported and run by its Python.
test-old-root: wheel
	@DIST_DIR=$(DIST_DIR) scripts/test_old_root.sh

# The source distribution, checked by installing it with pip into a fresh
# environment (a full build of the core: minutes on 2 cores).
sdist: deps
	@DIST_DIR=$(DIST_DIR) scripts/build_sdist.sh

# The Python test suite against the repaired wheel installed in its own
# environment, with Debian's RE2, ICU and Abseil hidden; stubtest and
# mypy --strict against the installed package.
test-install: wheel
	@DIST_DIR=$(DIST_DIR) scripts/test_install.sh

# The documentation site, built with warnings as errors into build/site; the
# API reference of the native classes is read from the module in BUILD_DIR.
docs: module
	@KORRIN_MODULE_DIR=$(BUILD_DIR) scripts/build_docs.sh

# The Python suite runs once, against the installed wheel (test-install);
# test-py runs the same suite against the build tree while developing.
test: test-cpp test-types test-install docs

# The core and its C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# with the debug checks on (KORRIN_SANITIZE drops NDEBUG) and the random test
# run a second time on the scalar refill.
SANITIZE_DIR ?= build/sanitize
test-sanitize: deps
	@$(CMAKE) -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKORRIN_SANITIZE=ON -DKORRIN_BUILD_MODULE=OFF -DKORRIN_BUILD_TESTS=ON >/dev/null
	@$(CMAKE) --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Fuzzing (fuzz/): the test build already runs every target over its seeds.
# `make fuzz` builds the targets with clang, libFuzzer, ASan and UBSan in their
# own directory and runs each for FUZZ_SECONDS; what a run finds is kept in
# $(FUZZ_DIR)/corpus/<target> (new inputs) and $(FUZZ_DIR)/artifacts (crashes).
FUZZ_DIR     ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= corpus_file text_file stoplist tokenizer dtm csr train_infer model_file estimator_file
FUZZ_APT     := clang libclang-rt-14-dev

fuzz-build:
	@KORRIN_EXTRA_APT="$(FUZZ_APT)" scripts/bootstrap.sh
	@$(CMAKE) -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_LIBFUZZER=ON -DKORRIN_BUILD_MODULE=OFF \
	  -DKORRIN_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- \
	    $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t >$(FUZZ_DIR)/fuzz_$$t.log 2>&1; rc=$$?; \
	  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec)|ERROR|FUZZ CHECK|SUMMARY|Test unit written' \
	    $(FUZZ_DIR)/fuzz_$$t.log; \
	  test $$rc -eq 0 || { echo "fuzz_$$t failed: see $(FUZZ_DIR)/fuzz_$$t.log"; exit 1; }; \
	done

# The demo installs and builds only what it needs (DEPS=demo, TESTS=OFF).
demo:
	@$(MAKE) --no-print-directory module DEPS=demo TESTS=OFF
	@PYTHONPATH=$(PYPATH) $(PY) examples/demo.py

# korrin beside tomotopy, lda, gensim and scikit-learn on the same corpora (README,
# "Performance"); BENCH_ARGS=--small for a quick check of the harness.
# Google Benchmark programs of the core: sampler sweeps, inference, corpus
# building and the binary corpus file.  BENCH_FILTER narrows them.
BENCH_DIR ?= build/bench
bench-core:
	@KORRIN_EXTRA_APT=libbenchmark-dev scripts/bootstrap.sh
	@$(CMAKE) -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORRIN_BUILD_BENCH=ON -DKORRIN_BUILD_MODULE=OFF >/dev/null
	@$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)
	@for b in sampler_bench parallel_bench infer_bench corpus_bench corpus_file_bench; do \
	  $(BENCH_DIR)/$$b --benchmark_filter='$(or $(BENCH_FILTER),.)' || exit 1; done

# The blocked sweep beyond this machine's cores: every block's time recorded
# on one thread, each round replayed on 1 to 64 simulated threads
# (bench/blocked_scaling_bench.cpp; KORRIN_BENCH_CORPUS=file for another
# corpus, KORRIN_SIM_BLOCKS to override B).
bench-scaling:
	@KORRIN_EXTRA_APT=libbenchmark-dev scripts/bootstrap.sh
	@$(CMAKE) -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORRIN_BUILD_BENCH=ON -DKORRIN_BUILD_MODULE=OFF >/dev/null
	@$(CMAKE) --build $(BENCH_DIR) -j $(JOBS) --target blocked_scaling_bench
	@for k in 100 1000; do KORRIN_SIM_TOPICS=$$k $(BENCH_DIR)/blocked_scaling_bench || exit 1; done

# Corpus building and binary-file throughput on the King James Bible.
bench-corpus: module
	@PYTHONPATH=$(abspath $(BUILD_DIR)) $(PY) bench/corpus_io.py

# The package against what it wraps: vectorizer, fit on CSR, transform, model load.
bench-package: module
	@PYTHONPATH=$(PYPATH) $(PY) bench/package_bench.py

# korrin.dask's per-sweep overhead against the in-process parallel engine and
# the scaling of 2 workers against 1 (a LocalCluster on this machine).
bench-dask: module
	@PYTHONPATH=$(PYPATH) $(PY) bench/dask_bench.py

# korrin.metrics.coherence against gensim's CoherenceModel on the King James
# Bible (bench/coherence_bench.py); BENCH_ARGS=--quick: the first 100 chapters.
.PHONY: bench-phrases
bench-phrases: module
	@PYTHONPATH=$(PYPATH) $(PY) bench/phrases_bench.py $(BENCH_ARGS)

.PHONY: bench-coherence
bench-coherence: module
	@PYTHONPATH=$(PYPATH) $(PY) bench/coherence_bench.py $(BENCH_ARGS)

bench-peers: module
	@KORRIN_BUILD_DIR=$(BUILD_DIR) BENCH_PYTHON=$(PY) bench/peers/run.sh $(BENCH_ARGS)

clean:
	rm -rf build
