# The project's commands. Each one installs what it needs first.
JOBS ?= $(shell nproc)
BUILD_RUN := build/run
BUILD_TEST := build/test
BUILD_BENCH := build/release

.PHONY: run test bench standin bootstrap format clean

bootstrap:
	bash tools/bootstrap

run: bootstrap
	cmake -S . -B $(BUILD_RUN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_RUN) -j$(JOBS) --target vexlo
	cd resources && ../$(BUILD_RUN)/vexlo

test: bootstrap
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DVEXLO_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j$(JOBS)
	cd $(BUILD_TEST) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)

# The stand-in web site on 127.0.0.1:8080; options through STANDIN_ARGS="--rate 1M".
standin: bootstrap
	cmake -S . -B $(BUILD_RUN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_RUN) -j$(JOBS) --target vexlo-standin
	$(BUILD_RUN)/tools/standin_site/vexlo-standin $(STANDIN_ARGS)

bench: bootstrap
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVEXLO_BENCH=ON
	cmake --build $(BUILD_BENCH) -j$(JOBS)
	cd $(BUILD_BENCH) && QT_QPA_PLATFORM=offscreen ctest -L bench -V

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
