#!/usr/bin/env bash
# Installs what the builds and tests need. Idempotent and quiet when everything is present.
set -euo pipefail

pkgs=(
  cmake ninja-build ccache g++ git pkg-config
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 dpkg-dev
  wine64 curl sox
  wrk nginx
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
