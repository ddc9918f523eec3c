# Quorvane — the two everyday commands are `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps test run build-release tsan bench clean

all: test

deps:
	@scripts/install-deps

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
test: deps
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address
	cmake --build build/debug -j $(JOBS)
	scripts/with-test-services ctest --test-dir build/debug -j $(JOBS) --output-on-failure --timeout 300

build-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

run: build-release
	@if [ -x build/release/app/quorvane ]; then \
	  exec build/release/app/quorvane; \
	else \
	  echo "Quorvane's application shell is not built yet: the libraries and their tests are."; \
	fi

# The concurrency tests again under ThreadSanitizer (not part of CI).
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan -j $(JOBS) --output-on-failure --timeout 300 -L concurrency

bench: build-release
	@for b in build/release/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
