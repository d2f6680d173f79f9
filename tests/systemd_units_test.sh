#!/usr/bin/env bash
# The installed systemd units: installs the build into a staging root beside a copy of the
# system's own units, then `systemd-analyze verify` must accept both units without a single
# message (it reports unknown keys and bad values only as warnings), the sandbox must keep
# its exposure score, and the commands must be the ones the server's operation needs.
#   systemd_units_test.sh BUILD_DIR
set -euo pipefail
build=$1
max_exposure=15  # tenths: 1.5 on systemd-analyze's 0-10 scale (measured: 1.1)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unitdir=$(sed -n 's/^TARNWHEEL_SYSTEMD_UNITDIR:PATH=//p' "$build/CMakeCache.txt")
[[ $unitdir == /* ]] || unitdir=$prefix/$unitdir
mkdir -p "$root/lib/systemd"
cp -r /lib/systemd/system "$root/lib/systemd/"
# ExecReload runs the system's kill, which verify looks for in the root too.
install -D /bin/kill "$root/bin/kill"

failed=0
for unit in tarnwheel-server.service tarnwheel-server@demo.service; do
  file=$root$unitdir/${unit/@demo/@}
  # An instance is verified through its template, under the instance's name.
  [[ $unit == *@demo.service ]] && cp "$file" "$root$unitdir/$unit" && file=$root$unitdir/$unit
  if ! out=$(systemd-analyze verify --root="$root" "$file" 2>&1) || [[ -n $out ]]; then
    echo "FAIL verify $unit:"; echo "$out"; failed=1
  fi
  if ! out=$(systemd-analyze security --offline=true --root="$root" --threshold=$max_exposure "$file" 2>&1); then
    echo "FAIL security $unit:"; echo "$out" | grep -E '✗|Overall'; failed=1
  fi
  echo "$unit: $(echo "$out" | grep -o 'Overall exposure level.*')"
done

# Each unit reads its own configuration file, which the install provides for the single one.
grep -q "^ExecStart=$prefix/bin/tarnwheel-server --config .*/tarnwheel/tarnwheel.toml$" \
  "$root$unitdir/tarnwheel-server.service" || { echo "FAIL ExecStart of tarnwheel-server.service"; failed=1; }
grep -q "^ExecStart=.* --config .*/tarnwheel/%i.toml$" "$root$unitdir/tarnwheel-server@.service" ||
  { echo "FAIL ExecStart of tarnwheel-server@.service"; failed=1; }
# Before the start, the same file is checked by the same binary.
for unit in tarnwheel-server.service tarnwheel-server@.service; do
  start=$(sed -n 's/^ExecStart=\(.*\) --config \(.*\)$/\1 --check-config \2/p' "$root$unitdir/$unit")
  grep -qxF "ExecStartPre=$start" "$root$unitdir/$unit" || { echo "FAIL ExecStartPre of $unit"; failed=1; }
done
# `systemctl reload` asks the running server for its upgrade in place (SIGHUP), never for a
# second process.
for unit in tarnwheel-server.service tarnwheel-server@.service; do
  grep -qxF 'ExecReload=/bin/kill -HUP $MAINPID' "$root$unitdir/$unit" || { echo "FAIL ExecReload of $unit"; failed=1; }
done
config=$(sed -n 's/^ExecStart=.* --config //p' "$root$unitdir/tarnwheel-server.service")
[[ -f $root$config ]] || { echo "FAIL $config is not installed"; failed=1; }
exit $failed
