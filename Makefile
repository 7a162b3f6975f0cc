# The two commands of the README. Each installs what is missing, then builds.
#   make run [LIBRARY=<folder>] [ADDR=<host:port>] [DATA=<folder>]
#   make test
# and `make format`, which rewrites every C++ file with the tree's clang-format
# settings (the test suite fails on a file left unformatted).

JOBS ?= $(shell nproc)
DATA ?= ./sumbra-data
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
CMAKE_GEN := -G Ninja

.PHONY: run test build-release build-test fuzz bench format

run: build-release
	$(RELEASE_DIR)/server/cmd/sumbra-server/sumbra-server -data "$(DATA)" \
	  $(if $(ADDR),-addr "$(ADDR)") $(if $(LIBRARY),-library "$(LIBRARY)")

# Where the real-world files beside the project are absent, the last line
# says so and counts the tests that skipped or ran without them.
test: build-test
	@cd $(TEST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900; status=$$?; \
	  cd $(CURDIR) && scripts/report-real-world.sh . $(TEST_DIR); exit $$status

build-release:
	@scripts/install-deps.sh build
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSUMBRA_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target sumbra-server

build-test:
	@scripts/install-deps.sh test
	@tests/e2e/install.sh $(TEST_DIR)/e2e
	@cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Test -DSUMBRA_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Coverage-guided fuzzing with clang's libFuzzer (not part of the test suite):
#   make fuzz [FUZZ_SECONDS=60]
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh fuzz
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSUMBRA_FUZZ=ON -DSUMBRA_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	@scripts/check-format.sh . --fix

# The benchmark programs (release build), which `make test` does not build;
# each bench/<name> script runs one (and builds it when it is missing).
bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSUMBRA_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target bench-programs
