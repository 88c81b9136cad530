#!/usr/bin/env bash
# The x64 plug-in under wine: voicecheck-host loads VoiceCheckPlugin.dll beside the stand-in speech
# library and runs StartRecord -> StopRecord; the recording is saved and "speechDataReport" raised.
# usage: wine_plugin.sh HOST_EXE PLUGIN_DLL   (the stand-in zarvo_voice.dll lies beside the plug-in)
set -u  # no pipefail: "| grep -q" ends its pipe early on purpose
host=$1 plugin=$2
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${HALDEN_WINE:-/usr/lib/wine/wine64}  # the 32-bit suite names its loader
dir=$(mktemp -d)
context="wine-rt-$$"
rec=
cleanup() {
  if [ -n "$rec" ]; then
    rm -f "$rec"
    # the folders the plug-in made, when nothing else lies in them
    rmdir "$(dirname "$rec")" "$(dirname "$(dirname "$rec")")" "$(dirname "$(dirname "$(dirname "$rec")")")" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$WINEPREFIX"

# One second of tone, one of silence, as the "microphone" hears it.
sox -n -r 16000 -c 1 -b 16 "$dir/input.wav" synth 1 sine 440 pad 0 1 || fail "sox"
export ZARVO_VOICE_INPUT="Z:${dir//\//\\}\\input.wav"

"$wine" cmd /c echo %LOCALAPPDATA% > "$dir/appdata.txt" 2>/dev/null
appdata=$(tr -d '\r' < "$dir/appdata.txt" | tail -1)
[ -n "$appdata" ] || fail "no LOCALAPPDATA in the prefix"
rel=${appdata#C:\\}
rec="$WINEPREFIX/drive_c/${rel//\\//}/skivclient/skivroom/stuAudios/$context.wav"
rm -f "$rec"

"$wine" "$host" "$plugin" \
  StartRecord "{\"context\":\"$context\",\"activityType\":\"read\",\"audioEvalType\":\"engSent\",\"audioTestType\":\"MerrowOnline\",\"stems\":[\"good morning\"],\"rateScale\":1}" \
  StopRecord "{\"context\":\"$context\",\"isSaveFile\":\"true\"}" > "$dir/host.out" 2>&1
rc=$?
out=$(tr -d '\r' < "$dir/host.out")
[ $rc -eq 0 ] || fail "voicecheck-host exited with $rc: $out"
echo "$out" | grep -q '^< OnResult utf8: {"调用结果ret:":"开始录音"}$' || fail "no StartRecord reply: $out"
echo "$out" | grep -q '^< OnResult utf8: {"调用结果ret:":"停止录音"}$' || fail "no StopRecord reply: $out"
echo "$out" | grep -q "^< OnEvent speechDataReport raw([0-9]*): {\\\\n\\\\t\"context\":\\\\t\"$context\",\\\\n\\\\t\"score\":\\\\t[0-9]*," \
  || fail "no speechDataReport for $context: $out"
[ -f "$rec" ] || fail "no recording at $rec: $out"
[ "$(head -c 4 "$rec")" = RIFF ] && [ "$(stat -c %s "$rec")" -gt 44 ] || fail "the recording is no WAV with samples"
echo "1 passed, 0 failed"
