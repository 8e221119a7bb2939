#!/usr/bin/env bash
# Builds a release build and runs the load balancer in the foreground from build/run/.
#
# Settings: the program reads qen.ini from its own folder, build/run/. This script copies
# ./qen.ini there when build/run/qen.ini is missing or older than ./qen.ini (the replaced copy
# is kept as build/run/qen.ini.prev); a copy changed later than ./qen.ini (by the admin
# command cfgset, or by hand) is kept and used. It says which file it runs on.
#
# QENSrv is started again when it ends with status 75 (the admin command "restart", or the
# self-check asking for a restart), as the service unit does. QEN_JOBS sets the build's job
# count (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
build=build/release
jobs="${QEN_JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
if [ ! -x "$build/QENSrv" ]; then
  echo "run.sh: the service program QENSrv does not exist yet; the libraries were built." >&2
  exit 1
fi
run_dir=build/run
mkdir -p "$run_dir"
cp "$build/QENSrv" "$run_dir/QENSrv"
# The desktop program beside the same settings (it is built only where FLTK is installed).
if [ -x "$build/QENApp" ]; then
  cp "$build/QENApp" "$run_dir/QENApp"
fi
if [ ! -f "$run_dir/qen.ini" ]; then
  cp qen.ini "$run_dir/qen.ini"
  echo "run.sh: copied ./qen.ini to $run_dir/qen.ini"
elif [ qen.ini -nt "$run_dir/qen.ini" ]; then
  cp -p "$run_dir/qen.ini" "$run_dir/qen.ini.prev"
  cp qen.ini "$run_dir/qen.ini"
  echo "run.sh: ./qen.ini is newer than $run_dir/qen.ini: copied it there" \
       "(the previous copy is $run_dir/qen.ini.prev)"
elif ! cmp -s qen.ini "$run_dir/qen.ini"; then
  echo "run.sh: $run_dir/qen.ini was changed after ./qen.ini (cfgset or an edit there):" \
       "it is used as it is, ./qen.ini is not" >&2
fi
echo "run.sh: running $run_dir/QENSrv on $run_dir/qen.ini (logs in $run_dir). Ctrl-C stops it."
while true; do
  status=0
  "$run_dir/QENSrv" || status=$?
  if [ "$status" -ne 75 ]; then
    exit "$status"
  fi
  echo "run.sh: QENSrv asked for a restart (status 75): starting it again"
done
