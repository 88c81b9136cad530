# Entry points; see README.md.
.PHONY: deps build check test run bench fuzz package clean

CMAKE_BUILD = cmake --build --preset
JOBS ?= 2
FUZZ_SECONDS ?= 60

deps:
	@bash scripts/deps.sh

build: deps
	@cmake --preset dev >/dev/null
	@$(CMAKE_BUILD) dev -j $(JOBS)

check: build
	@ctest --preset dev -L unit -j $(JOBS)

test: deps
	@bash scripts/test.sh

run: build
	@bash scripts/run.sh

bench: deps
	@cmake --preset release >/dev/null
	@$(CMAKE_BUILD) release -j $(JOBS)
	@if [ -x /usr/lib/wine/wine64 ]; then cmake --preset win64 >/dev/null && \
	  $(CMAKE_BUILD) win64 -j $(JOBS) --target bench_sendPaths; fi
	@bash scripts/bench.sh build/release/bin

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@$(CMAKE_BUILD) fuzz -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The Windows installers, zips and SHA256SUMS in build/dist/; PLUGIN_DLL=path adds the plug-in,
# SIGN_PFX=file (password in SIGN_PASSWORD) signs them.
package: deps
	@PLUGIN_DLL="$(PLUGIN_DLL)" bash scripts/package.sh

clean:
	rm -rf build/dev build/asan build/tsan build/release build/win32 build/win64 build/fuzz build/run build/dist
