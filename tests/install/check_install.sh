#!/usr/bin/env bash
# Usage: check_install.sh CMAKE BUILD_DIR VERSION
# Installs the build into a fresh prefix and checks what a desktop and a
# software centre read there.
set -euo pipefail
cmake=$1 build=$2 version=$3
id=org.plenvik.Vexlo

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

[[ -x $prefix/bin/vexlo ]] || fail "no executable bin/vexlo"
for file in share/vexlo/game_list.json share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/scalable/apps/$id.svg; do
  [[ -s $prefix/$file ]] || fail "missing or empty: $file"
done
for size in 16 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
  [[ -f $png ]] || fail "missing: ${png#"$prefix"/}"
  # Width and height stand big-endian at bytes 16 to 23 of a PNG.
  read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
  [[ "$width x $height" == "$size x $size" ]] || fail "${size}x${size} icon is $width x $height"
done

desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
# Started from the entry, the application finds the catalogue in its working directory.
grep -qx "Path=$prefix/share/vexlo" "$desktop" || fail "Path= is not $prefix/share/vexlo: $(grep '^Path=' "$desktop")"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata's release is not $version"
echo "installed and checked: $id $version"
