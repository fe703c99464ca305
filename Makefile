# The project's commands. Each one installs what it needs first.
JOBS ?= $(shell nproc)
BUILD_RUN := build/run
BUILD_TEST := build/test
BUILD_BENCH := build/release
BUILD_TSAN := build/tsan

.PHONY: run test test-tsan test-fuzz bench standin deb bootstrap format clean

bootstrap:
	bash tools/bootstrap

# Against the stand-in site unless VEXLO_CATALOGUE_BASE_URL is set; stand-in
# options through STANDIN_ARGS as below.
run: bootstrap
	cmake -S . -B $(BUILD_RUN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_RUN) -j$(JOBS) --target vexlo vexlo-standin
	tools/run-with-standin $(BUILD_RUN) $(STANDIN_ARGS)

# Every test under ASan and UBSan, then the threaded ones under TSan, then
# each fuzz target briefly on its seeds.
test: bootstrap
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DVEXLO_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j$(JOBS)
	cd $(BUILD_TEST) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory test-tsan test-fuzz

# The worker, page and dialog tests under ThreadSanitizer (label tsan);
# tests/tsan.supp says what is left unchecked and why.
test-tsan: bootstrap
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DVEXLO_TSAN=ON
	cmake --build $(BUILD_TSAN) -j$(JOBS) --target tsan_tests
	cd $(BUILD_TSAN) && ctest -L tsan --output-on-failure -j$(JOBS)

# Each fuzz target for FUZZ_SECONDS on a copy of its seeds (clang, build/fuzz).
FUZZ_SECONDS ?= 20
test-fuzz: bootstrap
	JOBS=$(JOBS) bash fuzz/run $(FUZZ_SECONDS)

# The stand-in web site on 127.0.0.1:8080; options through STANDIN_ARGS="--rate 1M".
standin: bootstrap
	cmake -S . -B $(BUILD_RUN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_RUN) -j$(JOBS) --target vexlo vexlo-standin
	$(BUILD_RUN)/tools/standin_site/vexlo-standin $(STANDIN_ARGS)

# The Debian package, in build/run; its library dependencies come from the binary.
deb: bootstrap
	cmake -S . -B $(BUILD_RUN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_RUN) -j$(JOBS)
	cd $(BUILD_RUN) && cpack -G DEB

bench: bootstrap
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVEXLO_BENCH=ON
	cmake --build $(BUILD_BENCH) -j$(JOBS)
	cd $(BUILD_BENCH) && QT_QPA_PLATFORM=offscreen ctest -L bench -V

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
