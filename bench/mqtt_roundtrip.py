#!/usr/bin/python3
"""Round trips through the running service, next to the plain broker round trip.

Starts a private mosquitto on 127.0.0.1 and the service with one simulated
printer, then measures in the same run:
  - broker: publish on a topic the client itself subscribes to, until it arrives;
  - status: a status request, until its reply arrives;
  - print:  a print of the dispense receipt with its sample data (a fresh job
            id each time), until the "queued" reply arrives (render included).

Usage: bench/mqtt_roundtrip.py [EXECUTABLE] [N]   (default build-release, 200)
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXECUTABLE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release",
                                                                "movri-thermal-printer")
N = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, deadline=20):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise TimeoutError
        time.sleep(0.01)


class Client:
    def __init__(self, port):
        self.arrived = threading.Event()
        self.last = None
        self.client = mqtt.Client(client_id=f"bench-{os.getpid()}")
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        # Small packets go out at once (the service does the same): without
        # this, Nagle's algorithm and delayed acknowledgements add ~40 ms steps.
        self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        self.last = message.payload
        self.arrived.set()

    def round_trip(self, publish_topic, reply_topic, payload, timeout=20):
        self.arrived.clear()
        start = time.perf_counter()
        self.client.publish(publish_topic, payload, qos=1)
        if not self.arrived.wait(timeout):
            raise TimeoutError(reply_topic)
        return (time.perf_counter() - start) * 1000


def summary(name, samples):
    samples = sorted(samples)
    p95 = samples[int(len(samples) * 0.95) - 1]
    return (f"{name:8s} n={len(samples):4d}  median {statistics.median(samples):7.2f} ms  "
            f"p95 {p95:7.2f} ms  max {samples[-1]:7.2f} ms")


def main():
    sample = yaml.safe_load(open(os.path.join(ROOT, "assets/templates/dispense-receipt/"
                                              "template.yaml")))["sample"]
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        # The broker sends small packets at once too: with Nagle's algorithm on
        # its side, a request that follows an acknowledgement waits ~40 ms.
        open(conf, "w").write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                              "set_tcp_nodelay true\n")
        broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: _port_open(port))
        config = os.path.join(tmp, "config.yaml")
        open(config, "w").write(
            f"mqtt: {{broker: 'mqtt://127.0.0.1:{port}', client_id: bench}}\n"
            "templates_dir: ~\nlogging: {level: warn}\n"
            # a fast simulated paper path, so prints measure the service, not the paper
            f"printers: {{main: {{device: sim, queue_max: {N + 10}, speed_mm_s: 1000000}}}}\n")
        service = subprocess.Popen([EXECUTABLE, "serve", config], stdout=subprocess.DEVNULL)
        try:
            client = Client(port)
            client.client.subscribe([("bench/echo", 1),
                                     ("thermal-printer/main/v1/reply/#", 1)])
            # wait until the service answers at all
            wait_for(lambda: _try_status(client), deadline=60)
            results = {"broker": [], "status": [], "print": []}
            for i in range(N):
                results["broker"].append(client.round_trip("bench/echo", "bench/echo", b"x"))
            for i in range(N):
                results["status"].append(client.round_trip(
                    "thermal-printer/main/v1/request/s", "reply", b'{"command":"status"}'))
            for i in range(N):
                payload = json.dumps({"command": "print", "template": "dispense-receipt",
                                      "data": sample, "job_id": f"bench-{i}"})
                results["print"].append(client.round_trip(
                    "thermal-printer/main/v1/request/p", "reply", payload))
                reply = json.loads(client.last)
                assert reply["ok"], reply
            for name, samples in results.items():
                print(summary(name, samples))
        finally:
            service.terminate()
            service.wait(10)
            broker.terminate()
            broker.wait(10)


def _port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def _try_status(client):
    try:
        client.round_trip("thermal-printer/main/v1/request/w", "reply", b'{"command":"status"}',
                          timeout=1)
        return True
    except TimeoutError:
        return False


if __name__ == "__main__":
    main()
