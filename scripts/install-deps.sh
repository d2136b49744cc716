#!/usr/bin/env bash
# Installs what Quillmar needs to build, run and test on Debian 12. Safe to run again:
# apt-get only acts when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-4-dev libglib2.0-dev-bin libwebkitgtk-6.0-dev libsoup-3.0-dev nlohmann-json3-dev libsodium-dev libegl-dev libx11-dev libwayland-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-gi gir1.2-gtk-4.0 gir1.2-webkit-6.0 gir1.2-javascriptcoregtk-6.0
  xvfb xauth xdotool dbus dbus-x11 at-spi2-core
  weston libweston-10-dev gir1.2-atspi-2.0 gir1.2-gdkpixbuf-2.0
  fonts-dejavu-core adwaita-icon-theme hicolor-icon-theme
  procps psmisc
  desktop-file-utils appstream dpkg-dev file lintian man-db shared-mime-info
  clang libfuzzer-14-dev python3-hypothesis
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
