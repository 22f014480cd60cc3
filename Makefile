# kiv: build, run and test from a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
PKGS  := cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy ccache pkg-config \
         libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev \
         libre2-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev \
         iproute2 util-linux passwd procps
# Peers the benchmarks compare with that come from Debian (installed by `make bench` only).
BENCH_PKGS := nginx libnginx-mod-stream linux-perf
FUZZ_SECONDS ?= 5

.PHONY: all deps browser-deps build release asan lint run test fuzz bench clean

all: release

# Installs the missing packages of a list; a machine that has them all touches no network.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PKGS))

release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS)

asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)

# Formatting of every tracked source and clang-tidy on the files changed today (see the script).
# Tidy needs only the asan tree's compile database: no source of it includes a generated file,
# so configuring is all the build it takes.
lint: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
	scripts/lint.sh

run: release
	@scripts/demo.sh build/release/src/kiv

# The browser suite's needs: chromium on its own (a failure only skips that suite), node and
# npm only when the commands are missing (a nodejs from elsewhere may bring its own npm), and
# playwright-core from the committed lock file, fetched here because the sandbox has no network.
browser-deps:
	-$(call install_missing,chromium)
	@command -v node >/dev/null || $(MAKE) --no-print-directory PKGS=nodejs deps
	@command -v npm >/dev/null || $(MAKE) --no-print-directory PKGS=npm deps
	@test -d tests/browser/node_modules/playwright-core || \
	  npm ci --prefix tests/browser --no-audit --no-fund

test: asan fuzz browser-deps
	scripts/sandbox.sh ctest --test-dir build/asan --output-on-failure -j $(JOBS)

fuzz: deps
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON -DKIV_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@touch build/fuzz/.started
	@for f in build/fuzz/tests/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; \
	  name=$$(basename $$f); corpus=tests/fuzz/corpus/$${name#fuzz_}; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS)s"; \
	  mkdir -p build/fuzz/work/$$name; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 build/fuzz/work/$$name $$( [ -d $$corpus ] && echo $$corpus ) 2>build/fuzz/$$name.log \
	    || { tail -40 build/fuzz/$$name.log; exit 1; }; \
	done
	@left=$$(find /tmp -maxdepth 1 -name 'kiv-fuzz-*' -newer build/fuzz/.started); \
	  [ -z "$$left" ] || { echo "fuzz targets left behind: $$left"; exit 1; }

bench: deps
	$(call install_missing,$(BENCH_PKGS))
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	bench/install_peers.sh
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && scripts/sandbox.sh $$b; done; true
	scripts/sandbox.sh bench/compare_peers.sh build/bench/src/kiv
	scripts/sandbox.sh bench/lanes.sh build/bench/src/kiv
	scripts/sandbox.sh bench/front_peers.sh build/bench/src/kiv
	scripts/sandbox.sh bench/monitor_cpu.sh build/bench/src/kiv
	scripts/sandbox.sh bench/dashboard.sh build/bench/src/kiv

clean:
	rm -rf build
