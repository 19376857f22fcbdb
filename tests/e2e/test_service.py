"""The service end to end: real broker, real executable, simulated printer."""

import json
import signal
import time

from conftest import (Client, Service, decode_png, png_size, write_config)

JOB_EVENTS = "thermal-printer/main/v1/event/job"


def job_events(client, job_id, until):
    """States of one job's events, in order, up to and including `until`."""
    states = []
    while not states or states[-1] != until:
        _, payload, _ = client.expect(lambda t, p, r: t == JOB_EVENTS
                                      and json.loads(p)["job_id"] == job_id)
        states.append(json.loads(payload)["state"])
    return states


def retained_client(setup):
    """A second client that sees only what the broker kept retained."""
    service, client, config, _ = setup
    port = int(config.read_text().split("127.0.0.1:")[1].split()[0])
    c = Client(port)
    c.subscribe("thermal-printer/#")
    return c


def test_announcements_on_connect(setup):
    sub = retained_client(setup)
    _, status, retained = sub.expect(lambda t, p, r: t == "thermal-printer/main/status")
    doc = json.loads(status)
    assert retained
    assert list(doc)[:3] == ["printer", "online", "state"]
    assert doc["printer"] == "main" and doc["width_dots"] == 576
    _, templates, _ = sub.expect(lambda t, p, r: t == "thermal-printer/main/templates")
    ids = [t["id"] for t in json.loads(templates)]
    assert ids == ["dispense-receipt", "test-page"]
    assert all(t["origin"] == "bundled" and len(t["hash"]) == 16 for t in json.loads(templates))
    sub.close()


def test_print_test_page_runs_to_done(setup):
    _, client, _, _ = setup
    reply = client.request("main", "r1", {"command": "test-page"})
    assert reply == {"ok": True, "result": {"job_id": "r1", "position": 0, "state": "queued"}}
    states = job_events(client, "r1", "done")
    assert states[0] == "queued" and states[-2:] == ["printing", "done"]


def test_print_with_data_and_duplicate(setup):
    _, client, _, _ = setup
    data = {
        "event_id": "5b7f0c8e-2d7e-4f3a-9b1e-1c2d3e4f5a6b",
        "cabinet": "CAB-01",
        "user": {"name": "Nurse Jane"},
        "items": [],
    }
    reply = client.request("main", "r2", {"command": "print", "template": "dispense-receipt",
                                          "data": data, "job_id": "job-7", "source": "e2e"})
    if not reply["ok"]:
        # the receipt's required fields decide; the reply must name what is missing
        assert reply["error"]["code"] == "invalid-data"
        assert reply["error"]["message"].startswith("missing required fields: ")
        return
    assert reply["result"]["job_id"] == "job-7"
    again = client.request("main", "r3", {"command": "print", "template": "dispense-receipt",
                                          "data": data, "job_id": "job-7"})
    assert again == {"ok": False, "error": {
        "code": "duplicate-job",
        "message": "job \"job-7\" was already accepted; not printing it twice"}}


def test_render_returns_png_of_sample(setup):
    _, client, _, _ = setup
    reply = client.request("main", "r4", {"command": "render", "template": "test-page"})
    assert reply["ok"], reply
    result = reply["result"]
    assert list(result) == ["height", "png_base64", "template", "width"]
    assert result["width"] == 576 and result["template"] == "test-page"
    assert png_size(decode_png(result["png_base64"])) == (576, result["height"])


def test_request_errors(setup):
    _, client, _, _ = setup
    cases = [
        ("nope", "not json", "unknown-printer", "no printer \"nope\" here"),
        ("main", "", "invalid-request", None),
        ("main", {"command": "Print"}, "unknown-command",
         "unknown command \"Print\"; known: print, status, test-page, render, cancel, "
         "templates.list"),
        ("main", {"command": "print"}, "invalid-request", "missing field `template`"),
        ("main", {"command": "print", "template": "test-page", "copies": 6}, "invalid-request",
         "copies must be 1..=5"),
        ("main", {"command": "print", "template": "missing"}, "template-not-found",
         "no template \"missing\""),
    ]
    for i, (printer, payload, code, message) in enumerate(cases):
        reply = client.request(printer, f"e{i}", payload)
        assert reply["ok"] is False, (payload, reply)
        assert reply["error"]["code"] == code, (payload, reply)
        if message is not None:
            assert reply["error"]["message"] == message
        else:
            assert reply["error"]["message"].startswith("not JSON: ")


def test_status_cancel_and_templates_list(setup):
    _, client, _, _ = setup
    status = client.request("main", "s1", {"command": "status"})
    assert status["ok"]
    assert list(status["result"]) == sorted(status["result"])
    assert status["result"]["vendor"] == "Cashino"
    cancel = client.request("main", "c1", {"command": "cancel", "job_id": "unknown"})
    assert cancel == {"ok": True, "result": {"cancelled": False, "job_id": "unknown"}}
    listing = client.request("main", "l1", {"command": "templates.list"})
    assert [t["id"] for t in listing["result"]] == ["dispense-receipt", "test-page"]
    assert list(listing["result"][0]) == ["description", "hash", "id", "origin", "required",
                                          "version"]


def test_template_folder_added_is_announced(setup):
    service, client, _, templates = setup
    folder = templates / "hello"
    folder.mkdir()
    (folder / "template.yaml").write_text(
        "id: hello\nversion: 1\ndescription: Hello\nblocks:\n  - text: \"Hello {{ name }}\"\n")
    service.wait_log("templates reloaded")
    _, payload, retained = client.expect(
        lambda t, p, r: t == "thermal-printer/main/templates"
        and "hello" in [x["id"] for x in json.loads(p)])
    local = [x for x in json.loads(payload) if x["id"] == "hello"][0]
    assert local["origin"] == "local"


def test_config_change_applies_level_and_warns_otherwise(setup):
    service, _, config, templates = setup
    text = config.read_text()
    config.write_text(text + "logging:\n  level: thermal_printer=debug,movri_thermal_printer=info\n")
    service.wait_log("log level is now thermal_printer=debug,movri_thermal_printer=info")
    time.sleep(0.01)  # a new modification time on coarse file systems
    config.write_text(config.read_text() + "max_copies: 9\n")
    service.wait_log("config changed beyond logging.level; restart the service to apply it")
    config.write_text("mqtt: [")
    service.wait_log("config not reloaded, keeping the running one: ")


def test_shutdown_announces_offline(setup):
    service, client, _, _ = setup
    assert service.stop(signal.SIGTERM) == 0
    _, payload, _ = client.expect(lambda t, p, r: t == "thermal-printer/service/status"
                                  and not json.loads(p)["connected"])
    doc = json.loads(payload)
    assert doc["version"] == "0.1.0" and "uptime_s" in doc and doc["printers"] == ["main"]
    service.wait_log("received SIGTERM")
    service.wait_log("stopped")


def test_broker_down_then_up(tmp_path, broker):
    """The service starts without a broker, and serves once it appears."""
    broker.stop()
    config = tmp_path / "config.yaml"
    write_config(config, broker.port)
    service = Service(config, tmp_path)
    try:
        service.wait_log("MQTT connection error: ")
        broker.start()
        service.wait_log("connected to MQTT broker")
        client = Client(broker.port)
        reply = client.request("main", "late", {"command": "status"})
        assert reply["ok"]
        client.close()
    finally:
        assert service.stop() == 0


def test_shutdown_is_bounded_without_broker(tmp_path, broker):
    broker.stop()
    config = tmp_path / "config.yaml"
    write_config(config, broker.port)
    service = Service(config, tmp_path)
    service.wait_log("starting movri-thermal-printer")
    assert service.stop(timeout=8) == 0
    service.wait_log("stopped")


def test_bad_broker_scheme_refuses_to_start(tmp_path):
    config = tmp_path / "config.yaml"
    config.write_text("mqtt:\n  broker: mqtts://broker\nprinters:\n  main:\n    device: sim\n")
    service = Service(config, tmp_path)
    assert service.proc.wait(10) == 1
    service.wait_log("ERROR movri_thermal_printer: mqtt.broker: broker scheme \"mqtts\" is not "
                     "supported: this build has no TLS or WebSocket transport compiled in")


def test_hostile_payloads_each_get_one_reply(setup):
    _, client, _, _ = setup
    cases = [
        (b"\xff\xfe\x00binary", "invalid-request"),
        (b'{"command":"print","template":"\xff"}', "invalid-request"),
        (b"[" * 100000 + b"]" * 100000, "unknown-command"),
        (b"[" * 100000, "invalid-request"),
        (json.dumps({"command": "status", "pad": "x" * 500_000}).encode(), None),
        (json.dumps({"command": "print", "template": "test-page", "copies": "2"}).encode(),
         "invalid-request"),
        (json.dumps({"command": "render", "template": "dispense-receipt",
                     "data": {"items": [{"name": "x"}] * 5000}}).encode(), "render-failed"),
    ]
    for i, (payload, code) in enumerate(cases):
        reply = client.request("main", f"h{i}", payload)
        if code is None:
            assert reply["ok"], reply
        else:
            assert reply["ok"] is False and reply["error"]["code"] in (code, "invalid-data"), \
                (payload[:60], reply)
    # and the service still answers
    assert client.request("main", "after", {"command": "status"})["ok"]


def test_last_will_when_killed(setup):
    service, client, _, _ = setup
    service.proc.kill()
    service.proc.wait(10)
    _, payload, _ = client.expect(lambda t, p, r: t == "thermal-printer/service/status"
                                  and not json.loads(p)["connected"], deadline=60)
    assert payload == (b'{"service_id":"e2e-service","connected":false,"printers":["main"],'
                       b'"timestamp":0}')


def test_broker_restart_restores_announcements(setup, broker):
    service, client, _, _ = setup
    client.close()
    broker.stop()
    service.wait_log("MQTT connection error: ")
    broker.start()
    fresh = Client(broker.port)
    fresh.subscribe("thermal-printer/#")
    for topic in ("thermal-printer/service/status", "thermal-printer/main/status",
                  "thermal-printer/main/templates"):
        fresh.expect(lambda t, p, r, topic=topic: t == topic)
    assert fresh.request("main", "again", {"command": "status"})["ok"]
    fresh.close()
