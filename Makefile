# Everything a fresh Debian 12 machine needs: `make run` starts the helper, `make test` runs every
# test. Both install missing packages first.
BUILD     ?= build
CMAKE_ARGS ?= -DCMAKE_BUILD_TYPE=Debug -DHALVORN_SANITIZE=ON
PREFIX    ?= $(CURDIR)/demo-prefix

.PHONY: all deps build configure run test test-linux test-tsan windows test-windows fuzz test-fuzz bench format \
        test-reproducible release

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD)

run: build
	scripts/demo-prefix $(PREFIX)
	HALVORN_PREFIX=$(PREFIX) PATH=$(CURDIR)/tools/standins:$$PATH $(BUILD)/halvorn-pm $(ARGS)

test: test-linux test-tsan test-fuzz test-windows test-reproducible

test-linux: build
	ctest --test-dir $(BUILD) --output-on-failure -LE wine

# The concurrent parts again under ThreadSanitizer, in their own build.
test-tsan: deps
	scripts/test-tsan

# libFuzzer targets for every parser of outside input: `make fuzz` runs each for a fixed time,
# `make test` briefly.
fuzz: deps
	scripts/fuzz full

test-fuzz: deps
	scripts/fuzz brief

# halvorn-pm.exe cross-built with MinGW-w64 (dependencies built once and cached), tested under Wine.
windows: deps
	scripts/build-windows

test-windows: build windows
	scripts/test-windows $(BUILD)

# halvorn-pm.exe built a second time in another folder must be bit for bit the first.
test-reproducible: windows
	scripts/check-reproducible build-win

# dist/: the four Windows binaries, halvorn-pm.msi built from them, the bill of materials and
# SHA256SUMS; signed when HALVORN_SIGN_PKCS12 (and HALVORN_SIGN_PASSWORD_FILE) name a key. The
# whole set is first built again elsewhere and compared.
release: build windows
	scripts/check-reproducible --all build-win $(BUILD)
	scripts/release build-win $(BUILD) dist

# Benchmarks want an optimised build without sanitizers.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_NATIVE=OFF
	cmake --build build-bench --target halvorn-bench
	build-bench/halvorn-bench

format:
	find src tests bench tools pmctl fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i
