#!/bin/sh
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: when everything is present it only asks dpkg and returns.
set -eu

PACKAGES="
python3-yaml
build-essential cmake ninja-build ccache pkg-config clang-format
libasio-dev libmosquitto-dev libyaml-cpp-dev nlohmann-json3-dev
libfreetype-dev libunibreak-dev libspng-dev libqrcodegencpp-dev
libcli11-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
mosquitto mosquitto-clients zbar-tools
fonts-noto-core fonts-noto-mono fonttools
python3 python3-pytest python3-paho-mqtt
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
