#!/usr/bin/env bash
# Builds a release build and runs the load balancer in the foreground on the sample qen.ini.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ ! -x "$build/QENSrv" ]; then
  echo "run.sh: the service program QENSrv does not exist yet; the libraries were built." >&2
  exit 1
fi
# The program reads qen.ini from its own folder: run it from a folder that holds both.
run_dir=build/run
mkdir -p "$run_dir"
cp "$build/QENSrv" "$run_dir/QENSrv"
[ -f "$run_dir/qen.ini" ] || cp qen.ini "$run_dir/qen.ini"
echo "Running $run_dir/QENSrv (settings: $run_dir/qen.ini, logs in $run_dir). Ctrl-C stops it."
exec "$run_dir/QENSrv"
