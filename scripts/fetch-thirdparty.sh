#!/usr/bin/env bash
# Puts the upstream single-file sources of cpp-httplib (tests and stand-ins) and cJSON into DEST for
# the Windows builds, taken from Debian's source packages at exactly the versions installed for the
# Linux build, so both sides compile the same code. Uses a private deb-src list and a private list
# folder so the machine's apt state stays as it is.
set -euo pipefail
dest=${1:?usage: fetch-thirdparty.sh DEST}
httplibVersion=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
cjsonVersion=$(dpkg-query -W -f='${Version}' libcjson-dev)
stamp="cpp-httplib=$httplibVersion cjson=$cjsonVersion"
if [ -f "$dest/httplib/httplib.h" ] && [ -f "$dest/cjson/cJSON.c" ] && [ "$(cat "$dest/versions" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial"
sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$work/apt/src.sources"
opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt" -o "Dir::State::Lists=$work/apt/lists")
apt-get "${opts[@]}" update -qq >/dev/null 2>&1
(cd "$work" && apt-get "${opts[@]}" source --download-only "cpp-httplib=$httplibVersion" "cjson=$cjsonVersion" >/dev/null 2>&1)
(cd "$work" && dpkg-source --no-check -x cpp-httplib_*.dsc httplib >/dev/null \
            && dpkg-source --no-check -x cjson_*.dsc cjson >/dev/null)

mkdir -p "$dest/httplib" "$dest/cjson"
cp "$work/httplib/httplib.h" "$dest/httplib/"
cp "$work/cjson/cJSON.c" "$work/cjson/cJSON.h" "$dest/cjson/"
echo "$stamp" > "$dest/versions"
echo "third-party sources for the Windows builds are in $dest"
