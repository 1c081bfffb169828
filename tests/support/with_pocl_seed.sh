#!/bin/sh
# Starts an OpenCL test with a PoCL kernel cache of its own, first filled from
# the seed cache that one test built before the others started. PoCL's cache is
# not safe for processes that compile the same program into it at once (builds
# fail, processes crash); a copy per test is, and the seed spares each test the
# compiling the others have already done.
if [ -n "${HALVO_POCL_SEED:-}" ] && [ -n "${POCL_CACHE_DIR:-}" ] && [ -d "$HALVO_POCL_SEED" ] &&
  [ ! -e "$POCL_CACHE_DIR" ]; then
  mkdir -p "$(dirname "$POCL_CACHE_DIR")"
  if cp -R "$HALVO_POCL_SEED" "$POCL_CACHE_DIR.$$"; then
    mv "$POCL_CACHE_DIR.$$" "$POCL_CACHE_DIR"
  else
    rm -rf "$POCL_CACHE_DIR.$$"
  fi
fi
exec "$@"
