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

# The 32-bit suite: the i686 build runs under Debian's 32-bit wine, its 32-bit ELF programs handed
# to qemu's user-mode emulator by binfmt_misc (these kernels do not run 32-bit programs).
# Bookworm's qemu 7.2 crashes 32-bit wine as soon as two Windows threads run; qemu 10 comes from
# bookworm-backports. Without wine32-preloader every start fails after a minute ("failed to map
# the shared user data"). The i386 libraries must equal the installed amd64 ones: each is asked for
# at the installed amd64 version where the archive still has it, so that only the amd64 libraries
# whose version is gone from the archive are upgraded (they are named when it happens).
sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
installed() { { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null || true; } | sed -n 's/^install ok installed //p'; }
wineVersion=$(installed wine64)
qemuVersion=$(installed qemu-user)
need32=()
[ -n "$qemuVersion" ] && dpkg --compare-versions "$qemuVersion" ge 1:10 || need32+=(qemu-user/bookworm-backports)
for p in wine32:i386 wine32-preloader:i386; do
  [ "$(installed "$p")" = "$wineVersion" ] || need32+=("$p=$wineVersion")
done
if ((${#need32[@]})); then
  echo "deps: installing ${need32[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  apt32=$(mktemp -d)
  trap 'rm -rf "$apt32"' EXIT
  mkdir -p "$apt32/lists/partial"
  cp /etc/apt/sources.list.d/debian.sources "$apt32/debian.sources"
  printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    > "$apt32/backports.sources"
  opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt32" -o "Dir::State::Lists=$apt32/lists")
  $sudo apt-get "${opts[@]}" update -qq > "$apt32/update.log" 2>&1 || { cat "$apt32/update.log"; exit 1; }
  # Each i386 package the install brings, at the version of its installed amd64 twin where the
  # archive still has that version.
  twins=()
  for p in $(apt-get "${opts[@]}" install -s --no-install-recommends "${need32[@]}" 2>/dev/null \
               | sed -n 's/^Inst \([^ ]*\):i386 .*/\1/p'); do
    v=$(installed "$p:amd64")
    if [ -n "$v" ]; then twins+=("$p:i386=$v"); fi
  done
  pins=()
  if ((${#twins[@]})); then
    offered=$(apt-cache "${opts[@]}" madison "${twins[@]%%=*}" | awk -F'|' '{ gsub(/ /, ""); print $1 "=" $2 }')
    for t in "${twins[@]}"; do
      if grep -qxF "$t" <<< "$offered"; then pins+=("$t"); fi
    done
  fi
  upgraded=$(apt-get "${opts[@]}" install -s --no-install-recommends "${need32[@]}" "${pins[@]}" 2>/dev/null \
    | sed -n 's/^Inst \([^ :]*\) \[\([^]]*\)\] (\([^ ]*\) .*/\1 \2 -> \3/p')
  if [ -n "$upgraded" ]; then
    echo "deps: amd64 packages upgraded to their i386 twins' versions:"
    echo "$upgraded" | sed 's/^/  /'
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${opts[@]}" install -y -qq --no-install-recommends "${need32[@]}" "${pins[@]}" \
    > "$apt32/install.log" 2>&1 || { cat "$apt32/install.log"; exit 1; }
fi
# binfmt_misc forgets its entries at reboot: mounted and registered whenever they are missing. F
# opens the emulator now, so that it is found from any mount namespace or chroot.
binfmt=/proc/sys/fs/binfmt_misc
mountpoint -q "$binfmt" || $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
entry=$binfmt/qemu-i386
if [ -e "$entry" ] && ! { grep -qx 'interpreter /usr/bin/qemu-i386' "$entry" && grep -qx 'flags: F' "$entry"; }; then
  echo -1 | $sudo tee "$entry" > /dev/null
fi
if [ ! -e "$entry" ]; then
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
    | $sudo tee "$binfmt/register" > /dev/null
fi
