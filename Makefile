# Quorvane — the two everyday commands are `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps test run configure-release build-release release-programs tsan bench clean

all: test

deps:
	@scripts/install-deps

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
test: deps
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address
	cmake --build build/debug -j $(JOBS)
	scripts/with-test-services ctest --test-dir build/debug -j $(JOBS) --output-on-failure --timeout 300

configure-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

# Every target in Release: the application, the tools, the tests and the benchmarks.
build-release: configure-release
	cmake --build build/release -j $(JOBS)

# The application and every benchmark program in Release, as `make run` and `make bench` build
# them. CI builds these too: -O3 finds warnings (errors here) that the Debug build does not.
release-programs: configure-release
	cmake --build build/release -j $(JOBS) --target quorvane benchmarks

# Only the application and what it links: no tests or benchmarks.
run: configure-release
	cmake --build build/release -j $(JOBS) --target quorvane
	exec build/release/app/quorvane

# The concurrency tests again under ThreadSanitizer (not part of CI).
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan -j $(JOBS) --output-on-failure --timeout 300 -L concurrency

# Every benchmark program, inside the private desktop services (some need a display or
# PulseAudio); a failing one does not stop the others, but fails the run.
bench: release-programs
	scripts/with-test-services sh -c 'status=0; \
	  for b in build/release/bench/*/*; do \
	    [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	    echo "== $$b"; "$$b" || status=1; \
	  done; exit $$status'

clean:
	rm -rf build
