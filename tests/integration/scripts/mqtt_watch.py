#!/usr/bin/python3
"""Watches an MQTT broker for a bounded time and writes what it sees.

usage: mqtt_watch.py PORT TOPIC SECONDS OUT

Subscribes to TOPIC on 127.0.0.1:PORT, then writes one JSON line per event to
OUT: {"subscribed": true} once the broker has taken the subscription, then
{"t": seconds since then, "topic": ..., "payload": ..., "hex": the payload's
bytes in hex, "retain": ...} per
message. Ends by itself after SECONDS (counted from the subscription).
"""
import json
import sys
import time

import paho.mqtt.client as mqtt

port, topic, seconds, out_path = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
out = open(out_path, "w", encoding="utf-8")
started = None


def write(record):
    out.write(json.dumps(record) + "\n")
    out.flush()


def on_connect(client, userdata, flags, rc):
    client.subscribe(topic, qos=1)


def on_subscribe(client, userdata, mid, granted_qos):
    global started
    started = time.monotonic()
    write({"subscribed": True})


def on_message(client, userdata, message):
    write({
        "t": time.monotonic() - (started or time.monotonic()),
        "topic": message.topic,
        "payload": message.payload.decode("utf-8", "replace"),
        "hex": message.payload.hex(),
        "retain": bool(message.retain),
    })


client = mqtt.Client()
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
deadline = time.monotonic() + 10
while True:
    try:
        client.connect("127.0.0.1", port, keepalive=10)
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("mqtt_watch: no broker on port %d" % port)
        time.sleep(0.1)
client.loop_start()
limit = time.monotonic() + 10 + seconds
while time.monotonic() < limit and (started is None or time.monotonic() - started < seconds):
    time.sleep(0.02)
client.loop_stop()
client.disconnect()
out.close()
