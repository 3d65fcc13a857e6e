.PHONY: run test bench build clean sanitize fuzz fuzz-ci

PYTHON ?= python3
RUN_VENV := .venvs/run

# The main job: install nolka into a virtual environment and use the command on a
# private bus that it starts itself (no session bus is handed to it).
run:
	@test -x $(RUN_VENV)/bin/python || $(PYTHON) -m venv $(RUN_VENV)
	@$(RUN_VENV)/bin/python -m pip install -q --upgrade pip
	@$(RUN_VENV)/bin/python -m pip install -q --force-reinstall --no-deps .
	@echo '$$ nolka list'
	@env -u DBUS_SESSION_BUS_ADDRESS $(RUN_VENV)/bin/nolka list
	@echo '$$ nolka call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionCredentials s org.freedesktop.DBus'
	@env -u DBUS_SESSION_BUS_ADDRESS $(RUN_VENV)/bin/nolka call org.freedesktop.DBus /org/freedesktop/DBus \
		org.freedesktop.DBus.GetConnectionCredentials s org.freedesktop.DBus

# Every CPython 3 interpreter on the machine: build, install, run the suite.
test:
	$(PYTHON) tools/run_tests.py $(ARGS)

# The suite against a build under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(PYTHON) tools/sanitize.py $(ARGS)

# Fuzz one target for a while: make fuzz TARGET=feed SECONDS=600 (all targets
# in turn without TARGET).
TARGET ?= all
SECONDS ?= 60
fuzz:
	$(PYTHON) tools/fuzz.py $(TARGET) $(SECONDS)

# The benchmark against dbus-fast, jeepney, dbus-next and GDBus; MODE=callgrind|interpreters|bus
# selects another mode, ARGS passes options (e.g. ARGS=--quick).
bench:
	bench/run $(if $(MODE),--$(MODE)) $(ARGS)

# A build in place, for quick work on the extension.
build:
	$(PYTHON) setup.py -q build_ext --inplace

clean:
	rm -rf build .venvs nolka/*.so *.egg-info
