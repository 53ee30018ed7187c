# Front door of the build: installs what a fresh Debian machine lacks,
# configures CMake and builds, tests or demonstrates the library.

BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
BENCH_ARGS ?=

# Debian packages the build needs, and a file each one installs.
PACKAGES := cmake:/usr/bin/cmake \
            g++:/usr/bin/g++ \
            make:/usr/bin/make \
            googletest:/usr/src/googletest/CMakeLists.txt \
            libgtest-dev:/usr/include/gtest/gtest.h \
            libbenchmark-dev:/usr/include/benchmark/benchmark.h \
            pkg-config:/usr/bin/pkg-config \
            openjdk-17-jdk-headless:/usr/lib/jvm/java-17-openjdk-amd64/bin/javac

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@missing=""; \
	for entry in $(PACKAGES); do \
	  pkg=$${entry%%:*}; file=$${entry#*:}; \
	  if ! dpkg-query -W -f='$${Status}' "$$pkg" 2>/dev/null | grep -q 'install ok installed' \
	     || [ ! -e "$$file" ]; then missing="$$missing $$pkg"; fi; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Runs tbhost over the examples and prints the transcript.
demo: build
	sh examples/demo.sh $(BUILD_DIR)

# Runs the benchmarks (build with BUILD_TYPE=Release to measure); the final
# table is also written to $(BUILD_DIR)/bench/table.md. BENCH_ARGS passes
# flags on, e.g. BENCH_ARGS=--benchmark_filter=render.
bench: build
	$(BUILD_DIR)/bench/bridge_bench --tbbench_table=$(BUILD_DIR)/bench/table.md $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
