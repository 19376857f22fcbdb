#!/bin/sh
# Sets up everything and runs the service on its example configuration.
# Stop it with Ctrl-C.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-deps.sh

BUILD=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

exec "$BUILD/movri-thermal-printer" serve examples/config.yaml
