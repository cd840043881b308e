// plc_host.js - the real plc-host with --opcua, as the gateway's tests and
// benchmark run it: a temporary work directory, free loopback ports, its
// lines collected, stopped by its process id.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
        s.on("error", reject);
    });
}

// Polls `condition` until it holds; throws after `seconds` (a bound only a hang exceeds).
async function waitFor(condition, seconds, what) {
    const until = Date.now() + seconds * 1000;
    for (;;) {
        const v = await condition();
        if (v) return v;
        if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

class PlcHost {
    constructor(hostPath, { extra = [], workdir = null, user = "operator", password = "correct horse 42" } = {}) {
        this.hostPath = path.resolve(hostPath);
        this.script = path.join(path.dirname(this.hostPath), "opcua", "plc-opcua.js");
        this.extra = extra;
        this.user = user;
        this.password = password;
        this.workdir = workdir || fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-"));
        this.lines = [];
    }

    gatewayCommand(args, input) {
        return execFileSync(process.execPath, [this.script, ...args], { input, encoding: "utf8",
            stdio: ["pipe", "pipe", "pipe"] });
    }

    async start() {
        if (!this.port) this.port = await freePort();
        if (!this.modbusPort) this.modbusPort = await freePort();
        this.hash = this.hash || this.gatewayCommand(["hash-password"], this.password).trim();
        const args = ["run", "--plain", "--trace", "", "--workdir", this.workdir,
            "--opcua", `127.0.0.1:${this.port}`, "--opcua-user", this.user, "--opcua-password-hash", this.hash,
            "--opcua-hostname", "plc-test.example", "--modbus", `127.0.0.1:${this.modbusPort}`, ...this.extra];
        this.proc = spawn(this.hostPath, args, { stdio: ["pipe", "pipe", "pipe"] });
        this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
        for (const stream of [this.proc.stdout, this.proc.stderr]) {
            let rest = "";
            stream.setEncoding("utf8");
            stream.on("data", (chunk) => {
                rest += chunk;
                const parts = rest.split("\n");
                rest = parts.pop();
                this.lines.push(...parts);
            });
        }
        const from = this.lines.length;
        await waitFor(() => this.lines.slice(from).some((l) => l.startsWith("opcua: serving")) ||
            this.proc.exitCode !== null, 120, "the gateway's start line");
        if (this.proc.exitCode !== null) throw new Error("plc-host ended: " + this.lines.join("\n"));
        return this;
    }

    get endpoint() { return `opc.tcp://127.0.0.1:${this.port}`; }

    command(text) { this.proc.stdin.write(text + "\n"); }

    // The gateway's process id, from /proc: plc-host's child running node.
    gatewayPid() {
        const tasks = fs.readdirSync(`/proc/${this.proc.pid}/task`);
        const children = tasks.flatMap((t) => fs.readFileSync(`/proc/${this.proc.pid}/task/${t}/children`, "utf8").trim().split(/\s+/).filter(Boolean));
        for (const pid of children) {
            const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
            if (cmd.includes("plc-opcua.js")) return Number(pid);
        }
        return null;
    }

    async kill(signal = "SIGKILL") {
        if (this.proc.exitCode === null && this.proc.signalCode === null) process.kill(this.proc.pid, signal);
        return this.exited;
    }

    async stop() {
        if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
        this.proc.kill("SIGTERM");
        const timer = setTimeout(() => this.proc.kill("SIGKILL"), 30000);
        const r = await this.exited;
        clearTimeout(timer);
        return r;
    }
}

module.exports = { PlcHost, freePort, waitFor };
