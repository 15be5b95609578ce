#!/usr/bin/env bash
# Builds the Python extension with AddressSanitizer (build directory build-asan)
# and runs the binding tests under it, with the leak check at exit.
#
#   scripts/asan-tests.sh [pytest arguments...]
#   scripts/asan-tests.sh --build-only
#
# Without arguments every test in tests/python runs; arguments go to pytest
# unchanged (paths, -k, -x, ...). PYTHON names the interpreter (default: the
# project's .venv if present, else python3). UNDEFINED=ON adds
# UndefinedBehaviorSanitizer to the build (several times the compile time of the
# engine's translation units; `UNDEFINED=ON scripts/dev tsan` runs it over the C++
# tests).
# The build is optimised at -O1: AddressSanitizer's reports stay exact and the
# template-heavy engine units compile in a fraction of the time of -O3.
#
# Exit status: non-zero if a test fails, if a sanitizer reports an error, or
# if the leak check finds memory leaked by the extension or the library (see
# the filter at the end; the interpreter's own leftovers at exit do not count).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build-asan"

if [ -z "${PYTHON:-}" ]; then
  if [ -x "$top/.venv/bin/python" ]; then PYTHON="$top/.venv/bin/python"; else PYTHON=python3; fi
fi
# The interpreter binary itself, not a launcher script (such as a pyenv shim)
# that the preloaded runtime would also be injected into.
python="$("$PYTHON" -c 'import sys; print(sys.executable)')"
# Tools installed into the project's .venv (cmake, ninja) serve when the
# system has none.
export PATH="$PATH:$top/.venv/bin"

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DVELUNITH_SANITIZE=ON \
  -DVELUNITH_SANITIZE_UNDEFINED="${UNDEFINED:-OFF}" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g -DNDEBUG" -DVELUNITH_BUILD_TESTS=OFF \
  -DVELUNITH_BUILD_PYTHON=ON -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --target _velunith
# --build-only: the build alone (scripts/dev ci starts it beside the tests).
[ "${1:-}" = --build-only ] && exit 0

# The sanitizer runtimes of the compiler that built the extension. libstdc++
# is preloaded too, so that C++ exceptions thrown in the extension are caught
# by the runtime's own handlers.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
[ $# -gt 0 ] || set -- "$top/tests/python"

# pytest's own result goes to a file: at exit the leak check replaces the
# exit status of the interpreter. Interpreters that the tests start check
# for errors only, so that their exit status stays theirs.
cd "$top"
set +e
env PYTHONPATH="$build/python:$top/python${PYTHONPATH:+:$PYTHONPATH}" \
  LD_PRELOAD="$preload" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan:allocator_may_return_null=1:handle_abort=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  "$python" -c 'import os, sys, pytest
os.environ["ASAN_OPTIONS"] += ":detect_leaks=0"
code = pytest.main(sys.argv[2:])
with open(sys.argv[1], "w") as f:
    f.write(str(int(code)))' "$logs/pytest-status" "$@"
set -e

# Sanitizer reports: errors always count. A leak report counts when it is a
# direct leak (nothing points at the block any more) with a frame in the
# extension (velunith_wrap.cxx, python/src, _velunith*.so) or in the library headers;
# blocks still reachable from the interpreter's own leftovers at exit are
# indirect and not ours to free. Expected: the owned opaque handles that have
# no Python class and so can never be destroyed (the wrapped exception of an
# incompatible iterator comparison, the allocator handle, the nested result
# of simulate_cross_depth).
sanitizers=0
"$python" - "$logs" <<'EOF' || sanitizers=$?
import glob, os, re, sys

logs = sys.argv[1]
ours = re.compile(r"velunith_wrap\.cxx|/python/src/\w+\.[ch]pp|_velunith[.\w-]*\.so"
                  r"|/velunith/(detail/)?\w+\.hpp")
wrapper = re.compile(r" in (_wrap_\w+)")
expected = re.compile(r"_wrap_SwigPyIterator_(equal|distance)|_wrap_Vector(Event|Target)_get_allocator"
                      r"|_wrap_simulate_cross_depth")
found = False
for path in sorted(glob.glob(os.path.join(logs, "[au]*san.*"))):
    text = open(path, errors="replace").read()
    fatal = "ERROR: LeakSanitizer" in text and "detected memory leaks" not in text
    if "ERROR: AddressSanitizer" in text or "runtime error:" in text or fatal:
        print(f"--- sanitizer report {os.path.basename(path)} ---\n{text}")
        found = True
        continue
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if not block.lstrip().startswith("Direct leak") or not ours.search(block):
            continue
        first = wrapper.search(block)
        if first and expected.fullmatch(first.group(1)):
            continue
        print(f"--- leak from velunith ({os.path.basename(path)}) ---\n{block.strip()}\n")
        found = True
sys.exit(1 if found else 0)
EOF

status="$(cat "$logs/pytest-status" 2>/dev/null || echo crashed)"
if [ "$status" = crashed ]; then
  echo "asan-tests: the test run ended without a result (crash or sanitizer abort)" >&2
  exit 1
fi
if [ "$sanitizers" -ne 0 ]; then
  echo "asan-tests: sanitizer reports above" >&2
  exit 1
fi
exit "$status"
