# Top-level commands. Everything downloaded or built lands under build/.
MAKEFLAGS  += --no-print-directory
BUILD      ?= build
JOBS       ?= $(shell nproc)
LINUX_DIR  := $(BUILD)/linux
WIN64_DIR  := $(BUILD)/win64
CACHE_DIR  := $(BUILD)/cache
PROTOBUF_MINGW := $(abspath $(CACHE_DIR))/protobuf-mingw
GODOT_HEADERS  := $(abspath $(CACHE_DIR))/godot-headers/include
ENGINES_BIN    := $(abspath $(CACHE_DIR))/engines/bin
ADDON_DIR      := $(BUILD)/addon
ADDON4_DIR     := $(BUILD)/addon4

.PHONY: all deps linux win64 addon addon4 test test-linux test-win64 test-godot test-godot4 demo demo-build clean format

all: linux win64 addon addon4

deps:
	@scripts/install-deps.sh
	@scripts/build-protobuf-mingw.sh $(CACHE_DIR)
	@scripts/fetch-godot-headers.sh $(CACHE_DIR)
	@scripts/fetch-engines.sh $(CACHE_DIR)

# The Godot 4 edition is built when the engine root is there (make deps
# makes it; make demo does not need it).
define configure_linux
	@mkdir -p $(BUILD)
	@cmake -S . -B $(LINUX_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEQ_GODOT_HEADERS=$(GODOT_HEADERS) -DZEQ_GODOT4_ENGINE=$(wildcard $(ENGINES_BIN)/godot4) >$(BUILD)/cmake-linux.log 2>&1 || { cat $(BUILD)/cmake-linux.log; exit 1; }
endef

linux: deps
	$(configure_linux)
	@cmake --build $(LINUX_DIR) -j$(JOBS)

win64: deps
	@cmake -S . -B $(WIN64_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/toolchain-mingw64.cmake) \
	  -DZEQ_PROTOBUF_MINGW_PREFIX=$(PROTOBUF_MINGW) \
	  -DZEQ_GODOT_HEADERS=$(GODOT_HEADERS) -DZEQ_GODOT4_ENGINE=$(ENGINES_BIN)/godot4 >$(BUILD)/cmake-win64.log 2>&1 || { cat $(BUILD)/cmake-win64.log; exit 1; }
	@cmake --build $(WIN64_DIR) -j$(JOBS)

# The Godot addon a game copies as it is (both libraries, .gdnlib, .gdns).
addon: linux win64
	@scripts/assemble-addon.sh $(LINUX_DIR) $(WIN64_DIR) $(ADDON_DIR)

# The Godot 4 addon (zeq.gdextension, both libraries, the plugin in GDScript 2).
addon4: linux win64
	@scripts/assemble-addon4.sh $(LINUX_DIR) $(WIN64_DIR) $(ADDON4_DIR)

test: all
	@scripts/run-all-tests.sh $(BUILD)

test-linux: linux
	@scripts/run-unit-tests.sh linux $(LINUX_DIR)/tests

test-win64: win64
	@scripts/run-unit-tests.sh win64 $(WIN64_DIR)/tests wine

test-godot: all
	@tests/godot/run-godot-tests.sh $(ADDON_DIR)/addons/zeq $(LINUX_DIR)/bin/zeq-desktop-sim

test-godot4: all
	@tests/godot4/run-godot4-tests.sh $(ADDON4_DIR)/addons/zeq $(LINUX_DIR)/bin/zeq-desktop-sim

# Three players of the demo game in one hosted room, with the reference
# peers; prints a summary. Builds only what the demo needs: the Linux library,
# the three reference peers and a Linux-only addon (no Windows target, no
# tests). ZEQ_GODOT=3.6 runs it on Godot 3.6.2 from the engine root.
DEMO_ADDON_DIR := $(BUILD)/demo-addon
DEMO_TARGETS   := zeq_godot3 zeq-desktop-sim zeq-hostbridge-sim zeq-relay
demo-build:
	@scripts/install-deps.sh demo
	@scripts/fetch-godot-headers.sh $(CACHE_DIR)
	$(configure_linux)
	@cmake --build $(LINUX_DIR) -j$(JOBS) --target $(DEMO_TARGETS)
	@scripts/assemble-addon.sh $(LINUX_DIR) - $(DEMO_ADDON_DIR)

# ZEQ_GODOT=4 plays the Godot 4 port (demo4/) with the Godot 4 addon, which
# needs the whole build (make addon4).
demo: demo-build
	$(if $(filter 4,$(ZEQ_GODOT)),@$(MAKE) addon4)
	@scripts/demo.sh $(BUILD)

# Our C++ sources in the project's style (.clang-format); `make test`
# checks it first.
format:
	@scripts/format.sh

clean:
	rm -rf $(LINUX_DIR) $(WIN64_DIR) $(ADDON_DIR) $(ADDON4_DIR) $(DEMO_ADDON_DIR)

# The release archives: build/dist/zeq-godot3-VERSION.zip and
# zeq-godot4-VERSION.zip, each with addons/zeq/ (both libraries, the plugin,
# LICENSE, README) and the demo game.
# The architecture picture in docs/, from its text source (Graphviz).
.PHONY: architecture
architecture:
	@command -v dot >/dev/null || apt-get install -y -qq graphviz >/dev/null
	@dot -Tsvg docs/architecture.dot -o docs/architecture.svg

.PHONY: dist
dist: all
	@scripts/make-dist.sh $(ADDON_DIR)/addons/zeq $(BUILD)/dist
	@scripts/make-dist.sh $(ADDON4_DIR)/addons/zeq $(BUILD)/dist godot4

# Data-plane benchmarks in a release tree of their own (build/bench); the
# figures land in bench/RESULTS.md. Not part of `test`.
.PHONY: bench
bench:
	@bench/run-bench.sh $(BUILD)/bench $(JOBS)

# The unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (all of
# them) and ThreadSanitizer (the threaded ones), each in a tree of its own
# (build/sanitize-address, build/sanitize-thread). Not part of `test`.
.PHONY: sanitize
sanitize:
	@scripts/run-sanitize.sh $(BUILD) 2

# Every libFuzzer target (clang, ASan + UBSan) in build/fuzz, one after the
# other for FUZZ_SECONDS each (default 60). Not part of `test`.
.PHONY: fuzz
fuzz:
	@scripts/run-fuzz.sh $(BUILD)

# A bounded soak run under AddressSanitizer + UndefinedBehaviorSanitizer in
# build/soak: two hosted rooms of four players with random traffic, leaves
# and rejoins through the relay and the bridge simulator, and a desktop
# session attaching in a loop, for SOAK_SECONDS (default 600); fails on a
# lost or damaged packet, a failed connection, memory growth or any
# sanitizer report. Not part of `test`.
.PHONY: soak
soak:
	@scripts/run-soak.sh $(BUILD)
