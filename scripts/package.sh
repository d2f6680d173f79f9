#!/usr/bin/env bash
# Builds the Debian binary package from a copy of this tree (so that neither the build nor
# dpkg-buildpackage's ../*.deb touch the checkout), installs it with dpkg -i, checks the
# installed server, units, manual pages and documentation links, and runs lintian, which must
# report no error and no warning. A package that
# was not installed before is purged again at the end.
#
#   scripts/package.sh [OUT_DIR]     (default build/package; the .deb ends up there)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh debhelper dpkg-dev lintian help2man

out=$(realpath -m "${1:-build/package}")
version=$(dpkg-parsechangelog -S Version)
package=tarnwheel-server
src=$out/src/$package-$version
rm -rf "$out"
mkdir -p "$src"
# The tree as it is, uncommitted changes included, without build trees and git metadata.
tar --exclude=./build --exclude=./.git --exclude=node_modules -cf - . | tar -xf - -C "$src"

# debhelper points HOME elsewhere while building; keep the usual compiler cache.
export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")}
(cd "$src" && dpkg-buildpackage -us -uc -b -j2)
deb=$(echo "$out"/src/"${package}_${version}"_*.deb)
mv "$out"/src/"${package}_${version}"_* "$out"/
deb=$out/$(basename "$deb")
rm -rf "$out/src"
echo "package.sh: built $deb"

installed_before=false
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" && installed_before=true
cleanup() { $installed_before || dpkg --purge "$package" >/dev/null; }
trap cleanup EXIT
dpkg -i "$deb"

failed=0
expected="tarnwheel-server $version"
actual=$(/usr/bin/tarnwheel-server -V)
[[ $actual == "$expected" ]] || { echo "FAIL: tarnwheel-server -V printed '$actual', expected '$expected'"; failed=1; }
for unit in tarnwheel-server.service tarnwheel-server@.service; do
  [[ -f /lib/systemd/system/$unit ]] || { echo "FAIL: $unit not installed"; failed=1; }
done
# The unit's Documentation= link must lead to the installed reference.
documentation=$(sed -n 's|^Documentation=file://||p' /lib/systemd/system/tarnwheel-server.service)
for path in /etc/tarnwheel/tarnwheel.toml /usr/share/tarnwheel/tarnwheel.dict /usr/bin/tarnwheel-translator-sim \
            "$documentation"; do
  [[ -e $path ]] || { echo "FAIL: $path not installed"; failed=1; }
done
# Each manual page has the sections that --help gives and those its include file in
# packaging/man/ adds.
declare -A man_sections=(
  [tarnwheel-server.8]="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|SIGNALS|EXIT STATUS|ENVIRONMENT|FILES|SEE ALSO"
  [tarnwheel-tail.1]="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|SIGNALS|EXIT STATUS|EXAMPLES|SEE ALSO"
  [tarnwheel-translator-sim.1]="NAME|SYNOPSIS|DESCRIPTION|COMMANDS|SIGNALS|EXIT STATUS|SEE ALSO"
)
for page in "${!man_sections[@]}"; do
  file=/usr/share/man/man${page##*.}/$page.gz
  [[ -f $file ]] || { echo "FAIL: manual page $page not installed"; failed=1; continue; }
  headings=$(zcat "$file" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')
  IFS='|' read -ra wanted <<< "${man_sections[$page]}"
  for heading in "${wanted[@]}"; do
    grep -qxF "$heading" <<< "$headings" || { echo "FAIL: manual page $page has no $heading section"; failed=1; }
  done
done
# Every relative link of the installed README and documents leads to an installed file.
docdir=/usr/share/doc/$package
for document in "$docdir"/README.md "$docdir"/docs/*.md; do
  while read -r link; do
    target=${link%%#*}
    [[ -z $target || $target == *://* ]] && continue
    [[ -e $(dirname "$document")/$target ]] || { echo "FAIL: ${document#"$docdir"/} links to $link, not installed"; failed=1; }
  done < <(grep -o '](\([^)]*\))' "$document" | sed 's/^](\(.*\))$/\1/')
done
if ! verify=$(systemd-analyze verify /lib/systemd/system/tarnwheel-server.service 2>&1) || [[ -n $verify ]]; then
  echo "FAIL: systemd-analyze verify:"; echo "$verify"; failed=1
fi

echo "package.sh: lintian"
lintian --fail-on error,warning "$deb" || failed=1
((failed == 0)) && echo "package.sh: OK: $deb"
exit $failed
