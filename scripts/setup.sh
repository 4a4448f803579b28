#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: a package already present is
# skipped, and nothing is fetched when all are there. Run as root on Debian 12.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build mold pkg-config ca-certificates git
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libarchive-dev libssl-dev libspng-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
gui_pkgs=(libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libx11-dev libxres-dev)
test_pkgs=(curl wrk procps iproute2 coreutils python3 xvfb xauth x11-utils imagemagick dbus wine wine64 icoutils nodejs npm chromium fonts-wqy-microhei g++-mingw-w64-x86-64-posix clamav-testfiles python3-pefile clang-16 libclang-rt-16-dev llvm-16 openssl clamav smartmontools)

# The DNS client's judges: a real resolver and dig.
test_pkgs+=(dnsmasq-base bind9-dnsutils)
want=("${build_pkgs[@]}")
[ "${VELTRANE_NO_GUI:-}" = 1 ] || want+=("${gui_pkgs[@]}")
[ "${1:-}" = test ] && want+=("${test_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian's packages on a developer machine; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  # clamav brings the freshclam service, which must not start (it would fetch from the network):
  # services stay down during the install, and freshclam stays off afterwards.
  guard=
  if [[ " ${missing[*]} " == *" clamav "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" || { [ -z "$guard" ] || $SUDO rm -f "$guard"; exit 1; }
  [ -z "$guard" ] || $SUDO rm -f "$guard"
  if [[ " ${missing[*]} " == *" clamav "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now clamav-freshclam >/dev/null 2>&1 || true
  fi
fi
