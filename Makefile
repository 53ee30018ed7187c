# Front door of the build: installs what a fresh Debian machine lacks,
# configures CMake and builds, tests or demonstrates the library.

BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# Debian packages the build needs, and a file each one installs.
PACKAGES := cmake:/usr/bin/cmake \
            g++:/usr/bin/g++ \
            make:/usr/bin/make \
            googletest:/usr/src/googletest/CMakeLists.txt \
            libgtest-dev:/usr/include/gtest/gtest.h \
            libbenchmark-dev:/usr/include/benchmark/benchmark.h \
            pkg-config:/usr/bin/pkg-config \
            openjdk-17-jdk-headless:/usr/lib/jvm/java-17-openjdk-amd64/bin/javac \
            junit4:/usr/share/java/junit4.jar \
            libhamcrest-java:/usr/share/java/hamcrest-core.jar

# The CMake build, without the "Entering/Leaving directory" lines that its
# make would print below this Makefile.
CMAKE_BUILD = MAKEFLAGS=--no-print-directory cmake --build $(BUILD_DIR) -j $(JOBS)
CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
BUILD_LOG = $(BUILD_DIR)/build.log

.PHONY: all deps configure build quiet-build test demo bench doc clean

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
	$(CMAKE_CONFIGURE)

build: configure
	$(CMAKE_BUILD)

# The build for the targets that run something, quiet so that what they
# print stands out: configuring and building write to $(BUILD_LOG), and only
# its warnings are shown, or its end when the build fails.
quiet-build: deps
	@mkdir -p $(BUILD_DIR)
	@printf 'Building in %s (the log: %s) ... ' '$(BUILD_DIR)' '$(BUILD_LOG)'
	@if { $(CMAKE_CONFIGURE) && $(CMAKE_BUILD); } > '$(BUILD_LOG)' 2>&1; then \
	  echo done; \
	else \
	  echo FAILED; tail -n 40 '$(BUILD_LOG)'; exit 1; \
	fi
	@grep -E 'warning:|CMake Warning' '$(BUILD_LOG)' || true

test: quiet-build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Runs tbhost over the examples and prints the transcript.
demo: quiet-build
	@sh examples/demo.sh $(BUILD_DIR)

bench: quiet-build
	$(BUILD_DIR)/bench/bridge_bench

# The Javadoc of tolbry.jar, checked by doclint, in $(BUILD_DIR)/doc/api.
doc: configure
	$(CMAKE_BUILD) --target doc
	@echo "Javadoc: $(BUILD_DIR)/doc/api/index.html"

clean:
	rm -rf $(BUILD_DIR)
