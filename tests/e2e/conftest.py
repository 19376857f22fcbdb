"""Fixtures: a private mosquitto broker and the service on a simulated printer."""

import base64
import json
import os
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

EXECUTABLE = os.environ.get("TP_EXECUTABLE", "build/movri-thermal-printer")
DEADLINE = 20.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"port {port} never opened")


class Broker:
    def __init__(self, tmp_path):
        self.port = free_port()
        self.conf = tmp_path / "mosquitto.conf"
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                             "set_tcp_nodelay true\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", str(self.conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None


class Service:
    """The executable, with its log lines collected as they arrive."""

    def __init__(self, config_path, cwd):
        self.lines = []
        self.cond = threading.Condition()
        env = dict(os.environ, NO_COLOR="1")
        env.pop("PRINTER_LOG", None)
        self.proc = subprocess.Popen([EXECUTABLE, "serve", str(config_path)], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, text, deadline=DEADLINE, start=0):
        end = time.monotonic() + deadline
        with self.cond:
            while True:
                for i, line in enumerate(self.lines[start:], start):
                    if text in line:
                        return i
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no log line with {text!r}; got:\n" + "\n".join(self.lines))
                self.cond.wait(left)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout)


class Client:
    """A test client: records every message it sees, by topic."""

    def __init__(self, port):
        self.messages = []  # not yet taken by expect(), in arrival order
        self.cond = threading.Condition()
        self.client = mqtt.Client(client_id=f"e2e-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_message = self._on_message
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: connected.set()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert connected.wait(DEADLINE)

    def _on_message(self, client, userdata, m):
        with self.cond:
            self.messages.append((m.topic, m.payload, m.retain))
            self.cond.notify_all()

    def subscribe(self, topic):
        done = threading.Event()
        self.client.on_subscribe = lambda c, u, mid, q: done.set()
        self.client.subscribe(topic, qos=1)
        assert done.wait(DEADLINE)

    def publish(self, topic, payload, retain=False):
        if not isinstance(payload, (str, bytes)):
            payload = json.dumps(payload)
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def expect(self, predicate, deadline=DEADLINE):
        """Takes the first message (topic, payload, retain) for which predicate
        holds; messages that do not match stay for later calls."""
        end = time.monotonic() + deadline
        with self.cond:
            while True:
                for i, msg in enumerate(self.messages):
                    if predicate(*msg):
                        del self.messages[i]
                        return msg
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError("expected message never came")
                self.cond.wait(left)

    def request(self, printer, request_id, payload):
        reply_topic = f"thermal-printer/{printer}/v1/reply/{request_id}"
        self.subscribe(reply_topic)
        self.publish(f"thermal-printer/{printer}/v1/request/{request_id}", payload)
        _, body, _ = self.expect(lambda t, p, r: t == reply_topic)
        return json.loads(body)

    def close(self):
        if self.client is None:
            return
        self.client.loop_stop()
        self.client.disconnect()
        self.client = None


def write_config(path, port, templates_dir=None, level=None, extra=""):
    lines = [
        "mqtt:",
        f"  broker: mqtt://127.0.0.1:{port}",
        "  client_id: e2e-service",
        f"templates_dir: {templates_dir if templates_dir else '~'}",
    ]
    if level:
        lines += ["logging:", f"  level: {level}"]
    lines += ["printers:", "  main:", "    device: sim", "    poll_interval_ms: 500"]
    path.write_text("\n".join(lines) + "\n" + extra)


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    b.start()
    yield b
    b.stop()


@pytest.fixture
def setup(tmp_path, broker):
    """A running service with one simulated printer "main" and a connected client."""
    templates = tmp_path / "templates"
    templates.mkdir()
    config = tmp_path / "config.yaml"
    write_config(config, broker.port, templates_dir=templates)
    client = Client(broker.port)
    client.subscribe("thermal-printer/#")
    service = Service(config, tmp_path)
    service.wait_log("starting movri-thermal-printer")
    # the retained online status says the service is connected and subscribed
    client.expect(lambda t, p, r: t == "thermal-printer/service/status"
                  and json.loads(p)["connected"])
    yield service, client, config, templates
    client.close()
    service.stop()


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def decode_png(b64):
    return base64.b64decode(b64, validate=True)
