#!/usr/bin/env bash
# Windows packages: builds the win32 and win64 presets and writes build/dist/ with
#   halden-client-<version>-x86.msi   the product (32-bit binaries)
#   halden-client-<version>-x64.msi   the same source over the 64-bit binaries (the wine suite's)
#   halden-client-<version>-<arch>.zip and SHA256SUMS
# PLUGIN_DLL=path names the plug-in built for the speech vendor's library (Microsoft's 32-bit
# compiler); without it the x86 package has no plug-in feature. The MinGW plug-in only goes into the
# x64 package.
#
# SIGN_PFX=file (a PKCS#12 code-signing certificate, its password in SIGN_PASSWORD) signs every
# program and DLL that goes into the packages, then the packages, with SHA-256; SIGN_TIMESTAMP_URL
# adds an RFC 3161 timestamp from that server. Without SIGN_PFX nothing is signed.
#
# One package: scripts/package.sh msi ARCH VERSION BINDIR OUT.msi [PLUGIN.dll]
# (the wine suite builds its packages so, an upgrade among them).
# The check of PLUGIN_DLL alone: scripts/package.sh check-plugin DLL
# The packages from the builds that are there, without building: scripts/package.sh dist OUTDIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wxs=$root/packaging/windows/halden-client.wxs

# Stages what one package holds and writes it with wixl.
build_msi() {
  local arch=$1 version=$2 bindir=$3 out=$4 plugin=${5:-}
  local stage
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  cp "$bindir/halden-client-service.exe" "$bindir/halden-peer.exe" "$bindir/halden-setup-ca.dll" "$stage/"
  cp "$root/packaging/setting.ini" "$stage/setting.ini"
  local defs=(-D "Arch=$arch" -D "Version=$version" -D BinDir=. -D SampleIni=setting.ini)
  if [ -f "$root/packaging/changeIp.vbs" ]; then
    cp "$root/packaging/changeIp.vbs" "$stage/"
    defs+=(-D ChangeIpVbs=changeIp.vbs)
  fi
  if [ -n "$plugin" ]; then
    cp "$plugin" "$stage/VoiceCheckPlugin.dll"
    defs+=(-D PluginDll=VoiceCheckPlugin.dll)
  fi
  # wixl takes sources relative to where it runs.
  (cd "$stage" && wixl -a "$arch" "${defs[@]}" -o package.msi "$wxs")
  # What wixl cannot write: the database code page (it writes none, and Chinese text is lost or
  # breaks its writer), the service description, and the REG_EXPAND_SZ marker of the event-log
  # source's message file. The values are those of the program's own install.
  printf '\r\n\r\n936\t_ForceCodepage\r\n' > "$stage/_ForceCodepage.idt"
  msibuild "$stage/package.msi" -i "$stage/_ForceCodepage.idt"
  msibuild "$stage/package.msi" -q \
    "UPDATE \`ServiceInstall\` SET \`Description\` = 'Vantrel双师客户端守护服务' WHERE \`Name\` = 'VerdaneProtect'"
  msibuild "$stage/package.msi" -q \
    "UPDATE \`Registry\` SET \`Value\` = '#%[#serviceExe]' WHERE \`Name\` = 'EventMessageFile'"
  # What wixl drops: the vital mark of the service's registration (a registration that fails
  # fails the install), the recovery actions and the action that applies them (after the
  # service is registered, before it starts), and the properties a managed install passes on
  # to the elevated part of the install.
  msibuild "$stage/package.msi" -q \
    "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`Name\` = 'VerdaneProtect'"
  cp "$root/packaging/windows/MsiServiceConfigFailureActions.idt" "$stage/"
  msibuild "$stage/package.msi" -i "$stage/MsiServiceConfigFailureActions.idt"
  msibuild "$stage/package.msi" -q \
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('MsiConfigureServices', 5850)"
  # Every public property the package declares (an Id in capitals), beside wixl's own. The
  # install folder is not one of them: a user who may only install elevated must not choose where
  # the SYSTEM service's program lies.
  local secure= wixls
  wixls=$(msiinfo export "$stage/package.msi" Property | tr -d '\r' | sed -n 's/^SecureCustomProperties\t//p')
  for p in $(sed -n 's/.*<Property Id="\([A-Z][A-Z0-9_]*\)".*/\1/p' "$wxs"); do
    [[ ";$wixls;" == *";$p;"* ]] || secure="$secure$p;"
  done
  secure=$secure$wixls
  msibuild "$stage/package.msi" -q \
    "UPDATE \`Property\` SET \`Value\` = '$secure' WHERE \`Property\` = 'SecureCustomProperties'"
  mv "$stage/package.msi" "$out"
}

# Refuses a product plug-in that is missing, not a 32-bit DLL, or built by MinGW (its runtime's
# messages are in every such DLL): that build does not work with the vendor's library.
check_plugin() {
  local dll=$1
  [ -f "$dll" ] || { echo "package: PLUGIN_DLL $dll does not exist"; return 1; }
  local format
  format=$(i686-w64-mingw32-objdump -f "$dll" 2>/dev/null || true)
  [[ $format == *'file format pei-i386'* ]] || { echo "package: PLUGIN_DLL $dll is not a 32-bit Windows DLL"; return 1; }
  if grep -aq 'Mingw-w64 runtime failure' "$dll"; then
    echo "package: PLUGIN_DLL $dll is built by MinGW, which does not work with the vendor's library"
    return 1
  fi
}

# Signs one file in place with Authenticode (SHA-256), when SIGN_PFX names the certificate. The
# password goes to osslsigncode on its standard input: never on a command line or into a log.
sign_file() {
  local f=$1 ts=()
  [ -n "${SIGN_TIMESTAMP_URL:-}" ] && ts=(-ts "$SIGN_TIMESTAMP_URL")
  printf '%s' "$sign_password" | osslsigncode sign -pkcs12 "$SIGN_PFX" -readpass - -h sha256 "${ts[@]}" \
    -in "$f" -out "$f.signed" > "$f.sign.txt" 2>&1 \
    || { echo "package: signing $(basename "$f") failed: $(cat "$f.sign.txt")"; rm -f "$f.signed" "$f.sign.txt"; return 1; }
  mv "$f.signed" "$f"
  rm -f "$f.sign.txt"
}

# The packages, zips and SHA256SUMS in OUT from the Windows builds in build/win32 and build/win64.
make_dist() {
  local dist=$1 version plugin86= arch bin plugin name stage
  version=$(sed -n 's/^project(halden VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [ -n "$version" ] || { echo "package: no version in CMakeLists.txt"; return 1; }
  if [ -n "${PLUGIN_DLL:-}" ]; then
    check_plugin "$PLUGIN_DLL" || return 1
    plugin86=$PLUGIN_DLL
  else
    echo "package: no PLUGIN_DLL given: the x86 package is built without the plug-in feature"
  fi
  if [ -n "${SIGN_PFX:-}" ]; then
    [ -f "$SIGN_PFX" ] || { echo "package: SIGN_PFX $SIGN_PFX does not exist"; return 1; }
    echo "package: signing the programs and packages with $SIGN_PFX${SIGN_TIMESTAMP_URL:+, timestamped by $SIGN_TIMESTAMP_URL}"
  else
    echo "package: no SIGN_PFX given: the programs and packages are not signed"
  fi
  rm -rf "$dist"
  mkdir -p "$dist"
  for arch in x86 x64; do
    if [ $arch = x86 ]; then bin=$root/build/win32/bin plugin=$plugin86; else bin=$root/build/win64/bin plugin=$root/build/win64/bin/VoiceCheckPlugin.dll; fi
    name=halden-client-$version-$arch
    # What goes into the package and the zip, signed before either is made.
    stage=$dist/$name
    mkdir -p "$stage"
    cp "$bin/halden-client-service.exe" "$bin/halden-peer.exe" "$bin/halden-setup-ca.dll" "$stage/"
    [ -z "$plugin" ] || cp "$plugin" "$stage/VoiceCheckPlugin.dll"
    if [ -n "${SIGN_PFX:-}" ]; then
      for f in "$stage"/*.exe "$stage"/*.dll; do sign_file "$f" || return 1; done
    fi
    build_msi $arch "$version" "$stage" "$dist/$name.msi" ${plugin:+"$stage/VoiceCheckPlugin.dll"}
    [ -z "${SIGN_PFX:-}" ] || sign_file "$dist/$name.msi" || return 1
    # The zip holds what the package installs, setting.ini as the sample.
    rm "$stage/halden-setup-ca.dll"
    cp "$root/packaging/setting.ini" "$stage/"
    [ ! -f "$root/packaging/changeIp.vbs" ] || cp "$root/packaging/changeIp.vbs" "$stage/"
    (cd "$dist" && cmake -E tar cf "$name.zip" --format=zip "$name")
    rm -rf "$stage"
  done
  (cd "$dist" && sha256sum ./*.msi ./*.zip | sed 's# \./# #' > SHA256SUMS)
  echo "package: wrote $dist:"
  (cd "$dist" && ls -1)
}

# Kept from the environment of what this script starts.
sign_password=${SIGN_PASSWORD:-}
unset SIGN_PASSWORD

case "${1:-}" in
  msi) shift; build_msi "$@"; exit 0 ;;
  check-plugin) shift; check_plugin "$@"; exit ;;
  dist) shift; make_dist "$1"; exit ;;
esac

cd "$root"
jobs=${JOBS:-2}
# The presets the tests build and run: Release builds, statically linked.
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target halden-client-service halden-peer halden-setup-ca
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs" --target halden-client-service halden-peer halden-setup-ca VoiceCheckPlugin
make_dist build/dist
