#!/usr/bin/env bash
# Installs what the builds and tests need. Idempotent and quiet when everything is present.
set -euo pipefail

pkgs=(
  cmake ninja-build ccache g++ git pkg-config
  nlohmann-json3-dev libboost1.81-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 dpkg-dev
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64 curl sox msitools wixl osslsigncode
  chromium ffmpeg iproute2
  clang-19 libclang-rt-19-dev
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

# Node.js and the object-storage SDK whose signer the stand-in object store (standin/oss) uses to
# check our signatures. The SDK goes into the build tree, never into the sources.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
node_missing=()
command -v node >/dev/null || node_missing+=(nodejs)
command -v npm >/dev/null || node_missing+=(npm)
if ((${#node_missing[@]})); then
  echo "deps: installing ${node_missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${node_missing[@]}" >/dev/null
fi
ossSdk=ali-oss@6.23.0
if [ ! -f "$root/build/node/node_modules/ali-oss/package.json" ]; then
  echo "deps: installing $ossSdk into build/node"
  mkdir -p "$root/build/node"
  npm install --prefix "$root/build/node" --no-audit --no-fund --silent "$ossSdk" >/dev/null
fi
