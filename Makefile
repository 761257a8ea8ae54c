# make demo  - install what is missing, build, run a short tour of the library
# make test  - install what is missing, build, run every test
PY := .venv/bin/python
CMAKE := .venv/bin/cmake
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan test test-cpp test-python demo bench clean

deps:
	@scripts/bootstrap.sh

build: deps
	@$(CMAKE) -S . -B build -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

# The C++ tests again under AddressSanitizer and UBSan, so memory errors on
# hostile bytes fail the run.
build-asan: deps
	@$(CMAKE) -S . -B build-asan -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWFIN_SANITIZE=ON -DMARROWFIN_BUILD_MODULE=OFF -DMARROWFIN_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS) --target marrowfin_tests

test-cpp: build build-asan
	@$(PY) tests/cpp/gen_fixtures.py build/generated build-asan/generated
	@cd build && ../.venv/bin/ctest --output-on-failure
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ../.venv/bin/ctest --output-on-failure

test-python: build
	@PYTHONPATH=build/python $(PY) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-python

demo: build
	@PYTHONPATH=build/python $(PY) examples/tour.py

bench: build
	@PYTHONPATH=build/python $(PY) bench/run.py

clean:
	rm -rf build build-asan
