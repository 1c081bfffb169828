#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test suite, then the suites
# marked for AddressSanitizer and ThreadSanitizer in builds of their own.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "usage: bash scripts/test.sh (no arguments; one suite: ctest --test-dir build -R <name>)" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="$(nproc)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# OpenCL runs on PoCL here; compiled kernels are cached inside the build.
export OPENCV_OPENCL_CACHE_DIR="$root/build/ocl-cache" POCL_CACHE_DIR="$root/build/pocl-cache"
# Jobs allocate frame-sized buffers; with glibc's allocator backing them by
# transparent huge pages (where the kernel offers them on request) a suite
# takes a tenth fewer CPU-seconds, most of them page faults. The sanitizer
# builds bring their own allocators and ignore it.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"
passed=0
failed=0

# Runs ctest in a build folder and adds its counts to the totals.
run_suites() {
  local dir="$1"; shift
  local log="$dir/ctest-summary.log"
  local status=0
  # ctest starts the tests it knows to be long first, so that no long test is
  # left to run alone at the end. A fresh build folder knows none: it starts
  # from the seconds of an earlier run (names no longer there are ignored).
  if [ ! -f "$dir/Testing/Temporary/CTestCostData.txt" ]; then
    mkdir -p "$dir/Testing/Temporary"
    cp "$root/tests/ctest-costs.txt" "$dir/Testing/Temporary/CTestCostData.txt"
  fi
  # One test more than cores: tests spend a sixth of their time in program
  # starts, waits and files, and THREADS (ctest PROCESSORS) still keeps two
  # multi-threaded tests from sharing two cores.
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs + 1))" "$@" 2>&1 | tee "$log" || status=$?
  local line total fails
  line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    fails="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")"
    total="$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")"
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  return $status
}

# Wall seconds of each phase, printed at the end beside the totals.
phases=()
phase_start=$SECONDS
end_phase() {
  phases+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}

overall=0
# Suites the AddressSanitizer build runs whole are built and run there only
# (the same assertions once); a plain build without this setting has them all.
"$root/scripts/build.sh" "$root/build" -DHALVO_SKIP_ASAN_SUITES=ON
end_phase "build"

# The sanitizer builds run behind the plain suites at the lowest priority: they
# take only the cores the suites leave idle (program starts, waits, one-thread
# steps) and so barely slow them. Each build writes its output to a log, shown
# when its suites start, and a file with its exit status when it ends.
build_sanitizer() {
  local dir="$root/build-$1"
  cmake -S "$root" -B "$dir" -G Ninja -DHALVO_SANITIZE="$1" -DHALVO_BUILD_BENCH=OFF \
    -DHALVO_FIXTURES_FROM="$root/build/test-fixtures" &&
    cmake --build "$dir" -j "$jobs" --target sanitized_suites
}
sanitizers=(address thread)
for sanitizer in "${sanitizers[@]}"; do
  mkdir -p "$root/build-$sanitizer"
  rm -f "$root/build-$sanitizer/background-build.log" "$root/build-$sanitizer/background-build.status"
done
# Job control gives the builds a process group of their own, so that an
# interrupted run stops them too.
set -m
(
  renice -n 19 -p "$BASHPID" > /dev/null
  for sanitizer in "${sanitizers[@]}"; do
    status=0
    build_start=$SECONDS
    build_sanitizer "$sanitizer" > "$root/build-$sanitizer/background-build.log" 2>&1 || status=$?
    echo "$sanitizer build took $((SECONDS - build_start)) s (wall, behind other work)" >> "$root/build-$sanitizer/background-build.log"
    echo "$status" > "$root/build-$sanitizer/background-build.status.tmp"
    mv "$root/build-$sanitizer/background-build.status.tmp" "$root/build-$sanitizer/background-build.status"
  done
) &
background_builds=$!
set +m
trap 'kill -- "-$background_builds" 2> /dev/null || true' EXIT

run_suites "$root/build" -LE plain-asan || overall=1
end_phase "tests"

for sanitizer in "${sanitizers[@]}"; do
  while [ ! -f "$root/build-$sanitizer/background-build.status" ]; do
    sleep 2
  done
  cat "$root/build-$sanitizer/background-build.log"
  end_phase "$sanitizer build (rest)"
  if [ "$(cat "$root/build-$sanitizer/background-build.status")" != 0 ]; then
    echo "ERROR: the $sanitizer build failed (log: $root/build-$sanitizer/background-build.log)"
    overall=1
    continue
  fi
  run_suites "$root/build-$sanitizer" -L "$sanitizer" --no-tests=ignore || overall=1
  end_phase "$sanitizer tests"
done
wait "$background_builds" || true
trap - EXIT

# The end of each failed test's output, and what the machine had: a run's
# printout may be cut to its first and last lines, so these come last.
report_failures() {
  local dir log names name
  for dir in "$root/build" "$root/build-address" "$root/build-thread"; do
    log="$dir/Testing/Temporary/LastTest.log"
    [ -f "$dir/ctest-summary.log" ] && [ -f "$log" ] || continue
    names="$(sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) \(.*\)$/\1/p' "$dir/ctest-summary.log")"
    for name in $names; do
      echo "---- ${dir##*/}: $name (last lines of its output)"
      awk -v name="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { inside = 1; n = 0; next }
        inside && /^<end of output>$/ { inside = 0; for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "  " lines[i]; exit }
        inside { lines[n++] = substr($0, 1, 300) }' "$log"
    done
  done
  echo "---- machine: $(nproc) cores, $(free -m | awk '/^Mem:/ { print $2 " MB memory, " $7 " MB available" }'), $(df -h "$root" | awk 'NR == 2 { print $4 " free on " $6 }'), user $(id -un), processes $(ulimit -u), files $(ulimit -n), pids.max $(cat /sys/fs/cgroup/pids.max 2> /dev/null || echo none)"
}
[ $overall -eq 0 ] || report_failures

echo "slowest tests (seconds, build folder):"
for dir in "$root/build" "$root/build-address" "$root/build-thread"; do
  [ -f "$dir/ctest-summary.log" ] || continue
  sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$dir/ctest-summary.log" |
    sed "s|\$| ${dir##*/}|"
done | sort -rn | awk 'NR <= 10 { print "  " $0 }'
echo "suites: $passed passed, $failed failed"
echo "phases (wall): $(IFS=,; echo "${phases[*]}" | sed 's/,/, /g')"
# The CI budget: wall time and the CPU time of everything this script ran.
# (times must run in this shell, not in a subshell, to see the children.)
times_file="$(mktemp)"
times > "$times_file"
read -r _ _ child_user child_sys < <(tr '\n' ' ' < "$times_file"; echo)
rm -f "$times_file"
cpu="$(awk -v u="$child_user" -v s="$child_sys" 'function sec(t) { split(t, p, "m"); return p[1] * 60 + p[2] }
  BEGIN { printf "%.0f", sec(u) + sec(s) }')"
echo "test.sh: ${SECONDS} s wall, ${cpu} CPU-seconds on $jobs cores"
exit $overall
