# make demo   the worked analysis of the bundled data set
# make test   every test: C++ suites (plain and sanitized builds), the Windows
#             cross build and the clang++ build, the package check
#             (R CMD check --as-cran on the tarball) and the R suites
# make bench  benchmarks and the side-by-side comparison with statsmodels
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
BUILD  ?= build
RLIB   := $(abspath $(BUILD)/rlib)
CMAKE_QUIET := -DCMAKE_RULE_MESSAGES=OFF --log-level=WARNING

.PHONY: all bootstrap lib test test-cpp test-asan test-portable test-r check install demo article fuzz bench clean

all: lib

bootstrap:
	@scripts/bootstrap

lib: bootstrap
	@cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_QUIET) >/dev/null
	@$(call quiet_build,$(BUILD)/release)

test: test-cpp test-asan test-portable check test-r

# Build logs go to a file, printed in full only on a failure.
quiet_build = cmake --build $(1) -j $(JOBS) -- --no-print-directory >$(1)/build.log 2>&1 \
	|| (cat $(1)/build.log; exit 1)

# CTest's log goes to a file: the summary line is printed, the whole log on a failure.
run_ctest = ctest --test-dir $(1) --output-on-failure -j $(JOBS) >$(1)/ctest.log 2>&1 \
	|| (cat $(1)/ctest.log; exit 1); echo "$(notdir $(1)): $$(grep 'tests passed' $(1)/ctest.log)"

test-cpp: lib
	@$(call run_ctest,$(BUILD)/release)

test-asan: bootstrap
	@cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DQUORVAN_SANITIZE=ON $(CMAKE_QUIET) >/dev/null
	@$(call quiet_build,$(BUILD)/asan)
	@$(call run_ctest,$(BUILD)/asan)

# The library with other platforms' toolchains: every source compiled for
# Windows with mingw-w64, and the package installed and tested with clang++.
test-portable:
	@scripts/bootstrap --portable
	@scripts/portable_build

# Build the package tarball as R CMD build makes it and install it from there.
# Needs only a compiler and R.
install:
	@scripts/bootstrap --demo
	@mkdir -p $(RLIB) $(BUILD)/pkg
	@rm -f $(BUILD)/pkg/quorvan_*.tar.gz
	@cd $(BUILD)/pkg && R CMD build --no-manual --no-build-vignettes $(CURDIR) >build.log 2>&1 || (cat build.log; exit 1)
	@MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-test-load --library=$(RLIB) $(BUILD)/pkg/quorvan_*.tar.gz >$(BUILD)/pkg/install.log 2>&1 || (cat $(BUILD)/pkg/install.log; exit 1)
	@echo "installed quorvan into $(RLIB)"

check: bootstrap install
	@scripts/check_package $(BUILD)/pkg/quorvan_*.tar.gz $(BUILD)/check

test-r: bootstrap install
	@Rscript --vanilla scripts/run_testthat.R $(RLIB)

demo: install
	@Rscript --vanilla demo/leukemia.R $(RLIB) $(BUILD)/demo
	@Rscript --vanilla demo/frailty.R $(RLIB)
	@Rscript --vanilla demo/dates.R $(RLIB)

# The date parser under libFuzzer for FUZZ_SECONDS (the test suites run a
# bounded seeded loop of their own).
FUZZ_SECONDS ?= 120
fuzz:
	@scripts/bootstrap --fuzz
	@scripts/fuzz_char_date $(FUZZ_SECONDS)

# The walkthrough docs/walkthrough.md and its figure, rendered from the demo's
# code and prose (a developer step: the result is committed).
article: install
	@Rscript --vanilla scripts/render_article.R $(RLIB) demo/leukemia.R docs/walkthrough.md

bench: install
	@scripts/bootstrap --bench
	@cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVAN_BENCH=ON $(CMAKE_QUIET) >/dev/null
	@cmake --build $(BUILD)/bench -j $(JOBS) -- --no-print-directory
	$(BUILD)/bench/quorvan_bench --benchmark_counters_tabular=true
	/usr/bin/python3 bench/compare_peer.py --rlib $(RLIB) --bench-bin $(BUILD)/bench/quorvan_bench
	/usr/bin/python3 bench/compare_peer_ag.py --rlib $(RLIB)
	/usr/bin/python3 bench/compare_peer_curves.py --rlib $(RLIB)
	/usr/bin/python3 bench/compare_peer_residuals.py --rlib $(RLIB) --peer-repeats 1

clean:
	rm -rf $(BUILD)
