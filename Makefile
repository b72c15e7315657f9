# Entry points for people and CI. `make test` and `make demo` each work alone
# on a fresh clone: they install what is missing, configure and build first.
BUILD ?= build
BENCH_BUILD ?= build-release
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test check-sanitize demo demo-noboard demo-inprocess bench docs clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j2

# The suite under the sanitizers, and a bounded fuzzing run (scripts/check-sanitize).
check-sanitize: deps
	@scripts/check-sanitize

# The demo builds only what it runs: the library, the demo and the daemon
# (or, in process, the simulator module the library loads).
DEMO_TARGETS = vq9drv VortaDemo

demo: configure
	cmake --build $(BUILD) --target $(DEMO_TARGETS) vq9sim
	@scripts/run-demo

demo-noboard: configure
	cmake --build $(BUILD) --target $(DEMO_TARGETS)
	@scripts/run-demo --no-board

demo-inprocess: configure
	cmake --build $(BUILD) --target $(DEMO_TARGETS) vq9sim-inprocess
	@scripts/run-demo --in-process

# Benchmarks are measured on an optimised build of their own.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQ9_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) --target vq9bench
	$(BENCH_BUILD)/bench/vq9bench

# The API reference in $(BUILD)/docs: doxygen for the C headers, Sphinx's
# autodoc for the Python package. A warning fails it.
docs: deps
	mkdir -p $(BUILD)/docs
	VQ9_DOCS_OUT=$(BUILD)/docs doxygen docs/api/Doxyfile
	sphinx-build -W -q -b html -d $(BUILD)/docs/doctrees docs/api $(BUILD)/docs/python

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
