#!/usr/bin/env bash
# Runs a Windows test program under wine with a private, quiet prefix. HALDEN_WINE names the loader:
# wine64 by default, /usr/lib/wine/wine for the 32-bit suite (its prefix made with WINEARCH=win32).
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
exec "${HALDEN_WINE:-/usr/lib/wine/wine64}" "$@"
