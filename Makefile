# make demo  - install what is missing, build, run a short tour of the library
# make test  - install what is missing, build, run every test
PY := .venv/bin/python
CMAKE := .venv/bin/cmake
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan test test-cpp test-python test-python-asan test-install demo bench clean

deps:
	@scripts/bootstrap.sh

CONFIGURE = $(CMAKE) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath .venv/bin/ninja)

# The module (Release). The C++ tests are built and run in build-asan.
build: deps
	@$(CONFIGURE) -S . -B build -DMARROWFIN_BUILD_TESTS=OFF -DMARROWFIN_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

# The C++ tests and a second copy of the module under AddressSanitizer and
# UBSan, both over one sanitized core, so memory errors on hostile bytes or
# hostile Python callers fail the run.
build-asan: deps
	@$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DMARROWFIN_SANITIZE=ON -DMARROWFIN_BUILD_MODULE=ON -DMARROWFIN_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS) --target marrowfin_tests marrowfin

test-cpp: build-asan
	@$(PY) tests/cpp/gen_fixtures.py build-asan/generated
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ../.venv/bin/ctest --output-on-failure

test-python: build
	@PYTHONPATH=build/python $(PY) -m pytest -q -p no:cacheprovider tests/python

# The Python tests again against the sanitized module. The interpreter is not
# instrumented: the sanitizer runtimes are preloaded, and Python allocates
# with malloc so that freed Python objects are seen too. The interpreter's own
# allocations live until exit, so leaks are not checked.
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-python-asan: build-asan
	@PYTHONPATH=build-asan/python PYTHONMALLOC=malloc LD_PRELOAD="$(SANITIZER_RUNTIMES)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

# A wheel of the checkout, installed into a fresh virtual environment and used
# from outside the checkout, as a user's own project would.
test-install: build
	@$(PY) tests/install/check_install.py

test: test-cpp test-python test-python-asan test-install

demo: build
	@PYTHONPATH=build/python $(PY) examples/tour.py

bench: build
	@$(CONFIGURE) -S . -B build -DMARROWFIN_BUILD_BENCH=ON >/dev/null
	@$(CMAKE) --build build -j $(JOBS)
	@PYTHONPATH=build/python $(PY) bench/run.py

clean:
	rm -rf build build-asan
