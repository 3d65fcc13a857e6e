.PHONY: run test bench build clean

PYTHON ?= python3
RUN_VENV := .venvs/run

# The main job: install nolka into a virtual environment and run the example.
run:
	@test -x $(RUN_VENV)/bin/python || $(PYTHON) -m venv $(RUN_VENV)
	@$(RUN_VENV)/bin/python -m pip install -q --upgrade pip
	@$(RUN_VENV)/bin/python -m pip install -q --force-reinstall --no-deps .
	@cd examples && ../$(RUN_VENV)/bin/python demo.py

# Every CPython 3 interpreter on the machine: build, install, run the suite.
test:
	$(PYTHON) tools/run_tests.py $(ARGS)

# The benchmark against dbus-fast, jeepney, dbus-next and GDBus; MODE=callgrind|interpreters|bus
# selects another mode, ARGS passes options (e.g. ARGS=--quick).
bench:
	bench/run $(if $(MODE),--$(MODE)) $(ARGS)

# A build in place, for quick work on the extension.
build:
	$(PYTHON) setup.py -q build_ext --inplace

clean:
	rm -rf build .venvs nolka/*.so *.egg-info
