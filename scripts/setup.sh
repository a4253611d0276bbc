#!/usr/bin/env bash
# Installs everything the project needs from Debian's packages. Idempotent and
# quick when all is already present: apt is only asked for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates openssl
  libboost1.81-dev libssl-dev zlib1g-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-apps imagemagick
  fonts-wqy-microhei  # Chinese glyphs for the page: the smallest full CJK face in Debian
  dbus-daemon
  lintian desktop-file-utils librsvg2-bin  # the package: its checks, its PNG icons
  libsecret-1-dev gnome-keyring libsecret-tools  # remembered accounts; the keyring tests
  chromium wrk
  ccache  # reuses unchanged objects across presets and clones
  sqlite3  # the history tests and benchmark write a kept run straight into the file
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
