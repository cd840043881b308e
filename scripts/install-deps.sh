#!/usr/bin/env bash
# Installs the Debian packages a build needs, when they are missing.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev binutils "$@")
# plc-host: embedded Python, the line editor, and gtkwave for the VCD round-trip test
packages+=(python3-dev libedit-dev gtkwave)
# plc-host's front ends and service: Modbus TCP, HTTP + JSON, MQTT, TOML, systemd
packages+=(libmodbus-dev libboost-dev libsodium-dev nlohmann-json3-dev libmosquitto-dev libtomlplusplus-dev libsystemd-dev)
# Alarms and history: SQLite (and its shell, for looking into history.db by hand).
packages+=(libsqlite3-dev sqlite3)
# A fleet's history on PostgreSQL: libpq, and the server the tests start in a temporary directory.
packages+=(libpq-dev postgresql)
# Sparkplug B payloads: protobuf-c and its compiler (the schema is compiled at build time)
packages+=(libprotobuf-c-dev protobuf-c-compiler)
# real peers for the host tests: Modbus clients, an MQTT broker and client, a browser, an X server
packages+=(mbpoll python3-pymodbus mosquitto mosquitto-clients python3-paho-mqtt)
packages+=(chromium chromium-driver python3-selenium python3-pil xvfb xauth)
# the web page's chart library comes from npm (npm ci at build time); any npm will do
command -v npm >/dev/null 2>&1 || packages+=(npm)
# the manual pages: pandoc makes man source of docs/man/*.md at build time
packages+=(pandoc pkg-config)
# the OPC UA gateway runs on Node.js (node-opcua accepts Debian's 18 and the 20 of NodeSource);
# its wire test decodes a capture with tshark's OPC UA dissector
command -v node >/dev/null 2>&1 || packages+=(nodejs)
packages+=(tshark)
# packaging checks
packages+=(lintian)
# scripts/test.sh builds the extra legs' trees side by side, each script
# calling this one: one at a time checks and installs (apt-get takes its lock
# once; a second one at the same time would fail on it).
if command -v flock >/dev/null 2>&1; then
  exec 9>"${TMPDIR:-/tmp}/plc-veldra-install-deps.lock"
  flock 9
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them yourself)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
