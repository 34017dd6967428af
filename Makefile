# Two commands do everything on a fresh Debian 12 machine (as root or with sudo):
#   make run    set up, build and start the desktop app
#   make test   set up, build and run every test suite
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup web configure build run test bench clean

setup:
	bash scripts/setup.sh

web: setup
	bash scripts/build-web.sh

configure: web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD)

run: build
	./$(BUILD)/tandrel

test: build
	bash scripts/test.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
