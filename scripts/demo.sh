#!/bin/sh
# Sets up everything and runs the service end to end on this machine: a private
# mosquitto broker on 127.0.0.1, the service with the built-in printer
# simulator, a test page printed through MQTT with its job events shown, and
# the dispensing receipt rendered over MQTT to demo-receipt.png.
# The service keeps running afterwards; stop it with Ctrl-C.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-deps.sh

BUILD=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target movri-thermal-printer

PORT=${DEMO_PORT:-18830}
WORK=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n' "$PORT" >"$WORK/mosquitto.conf"
/usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
pids="$pids $!"
tries=0
until mosquitto_pub -p "$PORT" -h 127.0.0.1 -t demo/ping -m . 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "mosquitto did not start:"; cat "$WORK/mosquitto.log"; exit 1; }
  sleep 0.1
done

sed "s|mqtt://127.0.0.1:1883|mqtt://127.0.0.1:$PORT|" examples/config.yaml >"$WORK/config.yaml"
"$BUILD/movri-thermal-printer" serve "$WORK/config.yaml" &
SERVICE=$!
pids="$pids $SERVICE"

# Wait until the service announces itself on the broker.
mosquitto_sub -p "$PORT" -h 127.0.0.1 -t thermal-printer/service/status -C 1 -W 30 >/dev/null

echo "--- printing the test page on the simulated printer; job events:"
mosquitto_sub -p "$PORT" -h 127.0.0.1 -t thermal-printer/main/v1/event/job -v -W 60 \
  >"$WORK/events" &
SUB=$!
sleep 0.5
mosquitto_pub -p "$PORT" -h 127.0.0.1 -q 1 -t thermal-printer/main/v1/request/demo-1 \
  -m '{"command":"test-page"}'
while ! grep -q '"state":"\(done\|failed\)"' "$WORK/events" 2>/dev/null; do sleep 0.2; done
kill "$SUB" 2>/dev/null || true
cat "$WORK/events"

echo "--- rendering the dispensing receipt over MQTT"
mosquitto_sub -p "$PORT" -h 127.0.0.1 -t thermal-printer/main/v1/reply/demo-2 -C 1 -W 30 \
  >"$WORK/reply" &
SUB=$!
sleep 0.5
mosquitto_pub -p "$PORT" -h 127.0.0.1 -q 1 -t thermal-printer/main/v1/request/demo-2 \
  -m '{"command":"render","template":"dispense-receipt"}'
wait "$SUB"
/usr/bin/python3 - "$WORK/reply" <<'PY'
import base64, json, sys
reply = json.load(open(sys.argv[1]))
result = reply["result"]
open("demo-receipt.png", "wb").write(base64.b64decode(result["png_base64"]))
print(f"wrote demo-receipt.png ({result['width']}x{result['height']} dots)")
PY

echo "--- the service keeps running on mqtt://127.0.0.1:$PORT; Ctrl-C stops it"
wait "$SERVICE"
