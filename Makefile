# Front door of the build: installs what a fresh Debian machine lacks,
# configures CMake and builds, tests or demonstrates the library.

BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
BENCH_ARGS ?=

# make fuzz: the libFuzzer targets of fuzz/, built with clang in FUZZ_DIR,
# each run FUZZ_SECONDS seconds, FUZZ_JOBS of them at once.
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
FUZZ_TARGETS ?= $(sort $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp)))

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
            libhamcrest-java:/usr/share/java/hamcrest-core.jar \
            maven:/usr/bin/mvn \
            libmaven-compiler-plugin-java:/usr/share/maven-repo/org/apache/maven/plugins/maven-compiler-plugin \
            libmaven-resources-plugin-java:/usr/share/maven-repo/org/apache/maven/plugins/maven-resources-plugin \
            libsurefire-java:/usr/share/maven-repo/org/apache/maven/plugins/maven-surefire-plugin \
            libmicrohttpd-dev:/usr/include/microhttpd.h \
            curl:/usr/bin/curl \
            wrk:/usr/bin/wrk

# What the tests use where it can be had: headless Chromium opens a served
# page (that test is skipped, saying so, where Chromium cannot be installed).
TEST_PACKAGES := chromium:/usr/bin/chromium

# What make bench-http compares tbhost serve with: Jetty 9.
BENCH_HTTP_PACKAGES := libjetty9-java:/usr/share/java/jetty9-server.jar

# What -fsanitize=fuzzer needs besides: clang and the compiler runtime that
# holds libFuzzer and the sanitizers (the file may be a pattern).
FUZZ_PACKAGES := clang-14:/usr/bin/clang++-14 \
                 libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a

# The CMake build, without the "Entering/Leaving directory" lines that its
# make would print below this Makefile.
CMAKE_BUILD = MAKEFLAGS=--no-print-directory cmake --build $(BUILD_DIR) -j $(JOBS)
CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
BUILD_LOG = $(BUILD_DIR)/build.log

.PHONY: all deps test-deps fuzz-deps configure build quiet-build test check demo bench doc fuzz fuzz-build \
        fuzz-merge redeploy-check bench-http clean

all: build

# $(call install-missing,ENTRIES): apt-get installs the packages of ENTRIES
# (package:file) that are not installed or lack their file.
define install-missing
	@missing=""; \
	for entry in $(1); do \
	  pkg=$${entry%%:*}; file=$${entry#*:}; \
	  if ! dpkg-query -W -f='$${Status}' "$$pkg" 2>/dev/null | grep -q 'install ok installed' \
	     || ! ls -d $$file >/dev/null 2>&1; then missing="$$missing $$pkg"; fi; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install-missing,$(PACKAGES))

fuzz-deps:
	$(call install-missing,$(FUZZ_PACKAGES))

# Tried, and not required: a failed install leaves those tests skipped.
test-deps:
	-$(call install-missing,$(TEST_PACKAGES))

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

test: quiet-build test-deps
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite three times: plain, under the address and undefined-
# behaviour checks, and under the thread checker.
check:
	$(MAKE) test
	$(MAKE) test BUILD_DIR=build-asan CMAKE_ARGS=-DTB_SANITIZE=address,undefined
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_ARGS=-DTB_SANITIZE=thread

# Runs tbhost over the examples and prints the transcript.
demo: quiet-build
	@sh examples/demo.sh $(BUILD_DIR)

# Runs the benchmarks (build with BUILD_TYPE=Release to measure); the final
# table is also written to $(BUILD_DIR)/bench/table.md. BENCH_ARGS passes
# flags on, e.g. BENCH_ARGS=--benchmark_filter=render.
bench: quiet-build
	$(BUILD_DIR)/bench/bridge_bench --tbbench_table=$(BUILD_DIR)/bench/table.md $(BENCH_ARGS)

# The same small page served by tbhost serve (default and keep-attached), by
# a servlet in Jetty and by the JDK's com.sun.net.httpserver, with wrk at 1,
# 16 and 64 connections; prints the table and writes it to
# $(BUILD_DIR)/bench-http/table.md (build with BUILD_TYPE=Release to measure).
# Settings: bench/http/run.sh. Takes about three minutes.
bench-http: quiet-build
	$(call install-missing,$(BENCH_HTTP_PACKAGES))
	@bash bench/http/run.sh '$(BUILD_DIR)'

# Redeploys ten libraries from Debian as services (their packages, and
# PostgreSQL's, installed when missing), 50 times each in the default and the
# keep-attached mode, and writes the table to $(BUILD_DIR)/redeploy/table.md.
# Not part of `make test`; takes a few minutes. Its settings: redeploy/README.md.
redeploy-check: quiet-build
	@bash redeploy/run.sh '$(BUILD_DIR)'

# The Javadoc of tolbry.jar, checked by doclint, in $(BUILD_DIR)/doc/api.
doc: configure
	$(CMAKE_BUILD) --target doc
	@echo "Javadoc: $(BUILD_DIR)/doc/api/index.html"

fuzz-build: deps fuzz-deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTB_FUZZ=ON -DTB_BUILD_TESTS=OFF -DTB_BUILD_BENCHMARKS=OFF
	MAKEFLAGS=--no-print-directory cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

# Any crash, leak, time-out or violated property fails the run.
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# Folds the inputs that the runs found (FUZZ_DIR/corpus) into the tree's
# corpus, keeping its seed-* files and, of the rest, one input for each
# coverage edge that the seeds miss (hit counts are left to the runs, which
# find them again in seconds), so that the corpus stays small.
fuzz-merge: fuzz-build
	@out=$(abspath $(FUZZ_DIR)); \
	for t in $(FUZZ_TARGETS); do \
	  merged=$$out/merged/$$t; rm -rf $$merged; \
	  mkdir -p $$merged $$out/corpus/$$t $$out/logs; \
	  cp fuzz/corpus/$$t/seed-* $$merged/ 2>/dev/null; \
	  $$out/fuzz/fuzz_$$t -merge=1 -use_counters=0 $$merged $(CURDIR)/fuzz/corpus/$$t $$out/corpus/$$t \
	    > $$out/logs/merge-$$t.log 2>&1 || { cat $$out/logs/merge-$$t.log; exit 1; }; \
	  rm -rf fuzz/corpus/$$t; cp -r $$merged fuzz/corpus/$$t; \
	  echo "$$t: $$(ls fuzz/corpus/$$t | wc -l) files"; \
	done

clean:
	rm -rf $(BUILD_DIR)
