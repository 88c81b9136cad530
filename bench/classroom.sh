#!/usr/bin/env bash
# The classroom benchmark: 40 PCs in network namespaces, each with its own agent and halden-peer,
# and a 100 MiB material behind a 20 Mbit/s origin link. Prints the WAN bytes per material as a
# multiple of its size and the time until all hold a checked copy against one PC alone (today's
# download, measured in the same run), for the plain room, for hosts without multicast or
# broadcast, for a fetcher whose link goes down half-way and for a PC whose copy was altered.
# usage: classroom.sh BIN_DIR   (PCS and MIB override the size of the room and of the material)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
PCS=${PCS:-40} MIB=${MIB:-100} exec bash "$here/../tests/integration/peer_classroom.sh" "${1:-build/release/bin}" --bench
