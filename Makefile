SHELL := /bin/bash
# make run  - install what is missing, build, start the program
# make test - install what is missing, build, run every test
BUILD    ?= build
JOBS     ?= $(shell nproc)
PYTHON   ?= /usr/bin/python3
# Every test runs apart from what else runs on this machine (its own network namespace).
ISOLATED := bash $(CURDIR)/scripts/isolated.sh

.PHONY: all deps fonts page build build-asan build-win test-native-win run test test-native test-native-asan test-page test-server test-e2e bench bench-download clean format format-check

all: build

deps:
	@bash scripts/install-deps.sh

fonts: deps
	@node scripts/gen-fonts.mjs

# The one script the page loads: the bundle of public/main.js and all it imports.
page: deps
	@node scripts/build-page.mjs

build: fonts page
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

build-asan: fonts page
	@cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DKL_SANITIZE=ON -DKL_SHELL=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j$(JOBS)

# The core and its tests for Windows (mingw-w64), run under wine.
build-win: deps
	@cmake -S . -B $(BUILD)-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD)-win -j$(JOBS)

run: build
	./$(BUILD)/korvel-lumeria

# The suites after the builds run in two lanes at once, each suite in a network namespace of
# its own: the window tests (in test-native) mostly wait for windows and servers and leave a
# core idle, which the other lane's suites use. Each lane's output is shown whole when it ends.
test: format-check build build-asan build-win
	@bash scripts/lanes.sh '$(MAKE) --no-print-directory test-native' \
	  '$(MAKE) --no-print-directory test-native-asan test-native-win test-page test-server'
	$(MAKE) --no-print-directory test-e2e

test-native:
	cd $(BUILD) && $(ISOLATED) ctest --output-on-failure -j$(JOBS)

test-native-asan:
	cd $(BUILD)-asan && $(ISOLATED) ctest --output-on-failure -j$(JOBS) -LE window

test-native-win:
	cd $(BUILD)-win && ctest --output-on-failure -j$(JOBS)

test-page:
	$(ISOLATED) node --test tests/page/

test-server:
	$(ISOLATED) $(PYTHON) -m unittest discover -s server/tests -t .

test-e2e: page
	$(ISOLATED) node --test --test-concurrency=1 tests/e2e/

# make format       - rewrite C++, page/test JavaScript and server Python in the project's style
# make format-check - list what differs (and lint problems), check the folder layers, and fail; changes nothing
format: deps
	node scripts/format.mjs

format-check: deps
	node scripts/format.mjs --check
	$(PYTHON) scripts/check-structure.py

bench: build
	@cmake --build $(BUILD) -j$(JOBS) --target bare-window translate-overhead
	xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bash scripts/own-session.sh node bench/startup.mjs
	node bench/conversion.bench.mjs
	unshare -n bash -c 'ip link set lo up && ./$(BUILD)/translate-overhead' || ./$(BUILD)/translate-overhead

bench-download: build
	@bash scripts/install-deps.sh --bench
	@cmake --build $(BUILD) -j$(JOBS) --target kl-download-bench
	unshare -n bash -c 'ip link set lo up && BUILD=$(BUILD) bash bench/download.bench.sh'

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-win
