// feed.js - plc-host's side of the gateway: its event stream and its calls.
//
// The feed is plc-host's JSON API on a loopback listener with a token of the
// gateway's own (docs/opcua.md). The stream (/api/stream) brings a snapshot,
// then one sample per PLC cycle, the forced rows and a status once a second;
// when it breaks, the gateway says so once and connects again with back-off,
// and the address space reads BadNoCommunication until the next snapshot.
//
// Every change a client asks for is one call, carrying the origin header
// "X-PLC-Origin: opcua USER" that only the gateway's token may set, so that
// plc-host logs and audits it under the OPC UA user's name.
"use strict";

const http = require("node:http");
const { EventEmitter } = require("node:events");

const MAX_EVENT_BYTES = 4 * 1024 * 1024;  // a snapshot is ~10 KiB: anything far larger is not plc-host

class Feed extends EventEmitter {
    // url: "http://127.0.0.1:PORT"; token: the gateway's token.
    constructor(url, token, log) {
        super();
        const u = new URL(url);
        this.host = u.hostname.replace(/^\[|\]$/g, "");
        this.port = Number(u.port);
        this.token = token;
        this.log = log;
        this.connected = false;
        this.stopped = false;
        this.retryMs = 250;
        this.request = null;
        this.agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
    }

    start() { this.connect(); }

    stop() {
        this.stopped = true;
        clearTimeout(this.timer);
        if (this.request) this.request.destroy();
        this.agent.destroy();
    }

    connect() {
        if (this.stopped) return;
        const req = http.get({
            host: this.host, port: this.port, path: "/api/stream", agent: false,
            headers: { Authorization: `Bearer ${this.token}`, Accept: "text/event-stream" },
        });
        this.request = req;
        req.on("response", (res) => {
            if (res.statusCode !== 200) {
                res.resume();
                this.lost(`plc-host answered ${res.statusCode} to the stream`);
                return;
            }
            res.setEncoding("utf8");
            let buffer = "";
            res.on("data", (chunk) => {
                buffer += chunk;
                if (buffer.length > MAX_EVENT_BYTES) {
                    req.destroy();
                    this.lost("an event larger than any plc-host sends");
                    return;
                }
                let end;
                while ((end = buffer.indexOf("\n\n")) >= 0) {
                    const block = buffer.slice(0, end);
                    buffer = buffer.slice(end + 2);
                    this.parseEvent(block);
                }
            });
            res.on("end", () => this.lost("plc-host ended the stream"));
            res.on("error", () => this.lost("the stream broke"));
        });
        req.on("error", (err) => this.lost(`cannot reach plc-host (${err.code || err.message})`));
    }

    parseEvent(block) {
        let event = "message", data = "";
        for (const line of block.split("\n")) {
            if (line.startsWith("event: ")) event = line.slice(7);
            else if (line.startsWith("data: ")) data += line.slice(6);
        }
        if (!data) return;  // a comment (": idle")
        let body;
        try {
            body = JSON.parse(data);
        } catch {
            return;
        }
        if (event === "snapshot") {
            this.retryMs = 250;
            if (!this.connected) this.log("opcua: feed from plc-host connected");
            this.connected = true;
        }
        this.emit(event, body);
    }

    lost(why) {
        if (this.request === null) return;  // said once per connection
        this.request = null;
        const was = this.connected;
        this.connected = false;
        if (this.stopped) return;
        if (was) this.log(`opcua: feed from plc-host lost: ${why}; values read BadNoCommunication until it is back`);
        this.emit("lost");
        this.timer = setTimeout(() => this.connect(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, 2000);
    }

    // One API call: resolves to { status, body } (status 0: plc-host unreachable).
    // `user`: the OPC UA user the change is made for (null: none, as for the
    // login check itself).
    call(method, path, body, user) {
        return new Promise((resolve) => {
            const payload = body === undefined ? "" : JSON.stringify(body);
            const headers = { Authorization: `Bearer ${this.token}` };
            if (user !== null && user !== undefined) headers["X-PLC-Origin"] = `opcua ${user}`;
            if (body !== undefined) {
                headers["Content-Type"] = "application/json";
                headers["Content-Length"] = Buffer.byteLength(payload);
            }
            const req = http.request({ host: this.host, port: this.port, path, method, headers, agent: this.agent,
                timeout: 5000 }, (res) => {
                let text = "";
                res.setEncoding("utf8");
                res.on("data", (c) => { if (text.length < 65536) text += c; });
                res.on("end", () => {
                    let parsed = {};
                    try { parsed = JSON.parse(text); } catch { parsed = { error: text }; }
                    resolve({ status: res.statusCode, body: parsed });
                });
            });
            req.on("timeout", () => req.destroy(new Error("timeout")));
            req.on("error", (err) => resolve({ status: 0, body: { error: `plc-host unreachable (${err.message})` } }));
            req.end(payload);
        });
    }
}

module.exports = { Feed };
