#!/usr/bin/env bash
# Runs a Windows test program under wine with a private, quiet prefix.
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
exec /usr/lib/wine/wine64 "$@"
