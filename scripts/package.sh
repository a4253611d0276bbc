#!/usr/bin/env bash
# Builds build/package/quillot_<version>_amd64.deb from the release build:
# reuses build/release when it has the program, and builds it only when not.
# The version is project()'s, through the control file CMake writes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
out=build/package
stage=$out/root

if [ ! -x "$build/src/quillot" ] || [ ! -x "$build/tools/activity-sim/activity-sim" ]; then
  echo "package: no release build yet, building one"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target quillot activity-sim
else
  # Rewrites the control file when project()'s version changed; builds nothing.
  cmake --preset release >/dev/null
fi

version=$(sed -n 's/^Version: //p' "$build/packaging/control")
changelog_version=$(sed -n '1s/^quillot (\([^)]*\)).*/\1/p' packaging/changelog)
if [ "$version" != "$changelog_version" ]; then
  echo "package: project() says $version but packaging/changelog's last entry is $changelog_version" >&2
  exit 1
fi

rm -rf "$stage"
mkdir -p "$stage"
umask 022
DESTDIR="$PWD/$stage" cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$stage/usr/share/doc/quillot
gzip -9n "$stage/usr/share/man/man1/quillot.1"
gzip -9n -c packaging/changelog >"$doc/changelog.gz"

# The menu's PNG icons, drawn from the SVG.
for size in 48 128; do
  dir=$stage/usr/share/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" -o "$dir/quillot.png" packaging/quillot.svg
done

find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/quillot" "$stage/usr/lib/quillot/activity-sim"

# Dependencies of both programs, as dpkg-shlibdeps finds them (it wants a
# debian/control beside it); plus the web view, which the window loads with
# dlopen so that `quillot run` and --serve start without it, and the face the
# page's Chinese text needs.
shlib=$(mktemp -d)
trap 'rm -rf "$shlib"' EXIT
mkdir "$shlib/debian"
printf 'Source: quillot\n\nPackage: quillot\nArchitecture: amd64\n' >"$shlib/debian/control"
root=$PWD/$stage
depends=$(cd "$shlib" && dpkg-shlibdeps -O -e"$root/usr/bin/quillot" \
  -e"$root/usr/lib/quillot/activity-sim" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
depends="$depends, libwebkit2gtk-4.1-0, fonts-wqy-microhei"

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/%INSTALLED_SIZE%/$size/" -e "s/%DEPENDS%/$depends/" "$build/packaging/control" \
  >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb=$out/quillot_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb ($(du -h "$deb" | cut -f1))"
