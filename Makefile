# Two entry points: `make run` (install, build, open the window) and `make test`
# (install, build, run every test). Everything else is a helper of those two.
.PHONY: deps configure build run test test-asan fuzz bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default

run: build
	./build/apps/tovrin/tovrin

test: build
	bash scripts/fetch-test-data.sh build/test-cache
	ctest --preset default -j 2

test-asan: deps
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan
	bash scripts/fetch-test-data.sh build-asan/test-cache
	ctest --preset asan-ubsan -j 2

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

clean:
	rm -rf build build-asan build-fuzz
