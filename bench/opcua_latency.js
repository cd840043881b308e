// opcua_latency.js - the OPC UA gateway's notification latency against the
// bare library (node-opcua serving the same 84 nodes from a timer), at 1, 10
// and 50 subscribed clients, with the gateway's CPU and RSS.
//
//   NODE_PATH=build/host/opcua/node_modules node bench/opcua_latency.js build/host/plc-host [--seconds 10]
//
// Latency: from the PLC's change to the client's callback. TOF1.NOW holds the
// PLC's clock of each cycle (ms since 1970), so a notification of it carries
// the time of its change; the bare server's NOW is Date.now() at its 20 ms
// timer. Both: 20 ms sampling, 50 ms publishing, security None (the crypto
// is node-opcua's either way; this measures the feed and the mapping).
// Beside each gateway figure, the stream's count over the same window: the
// samples plc-host's core received from the library (what its stream
// produced), the samples the gateway applied (PLC.FeedSamples) and the
// ticks between them it got nothing for (PLC.FeedTicksMissed), of which
// plc-host itself missed some (samples.missed); what is left over is what
// the stream dropped, and the feed's own stream hub counts its drops and
// overflows (its status line in /api/status).
// Figures, not a test: nothing passes or fails on a number.
"use strict";

const path = require("node:path");
const fs = require("node:fs");
const { spawn } = require("node:child_process");
const http = require("node:http");
const {
    OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, ClientSubscription, ClientMonitoredItem,
    TimestampsToReturn, OPCUACertificateManager, UserTokenType,
} = require("node-opcua");
const { PlcHost, freePort, waitFor } = require("../tests/integration/opcua/plc_host");

const hostPath = process.argv[2];
const seconds = Number(process.argv[process.argv.indexOf("--seconds") + 1]) || 10;
const counts = [1, 10, 50];

function procFigures(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    const ticks = Number(stat[11]) + Number(stat[12]);
    const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
    return { cpuS: ticks / 100, rssKiB: rss };
}

// plc-host's /api/status through its web front end (token from the work directory).
function hostStatus(port, workdir) {
    const token = fs.readFileSync(path.join(workdir, "web-token"), "utf8").trim();
    return new Promise((resolve, reject) => {
        http.get({ host: "127.0.0.1", port, path: "/api/status", headers: { Authorization: `Bearer ${token}` } }, (res) => {
            let text = "";
            res.setEncoding("utf8");
            res.on("data", (c) => { text += c; });
            res.on("end", () => { try { resolve(JSON.parse(text)); } catch (e) { reject(e); } });
        }).on("error", reject);
    });
}

// The feed's stream hub: "opcua-feed: C stream clients, D dropped, O overflows (L events lost)".
function feedHub(status) {
    const line = (status.front_end_status || []).find((l) => l.startsWith("opcua-feed: ")) || "";
    const m = /(\d+) dropped, (\d+) overflows \((\d+) events lost\)/.exec(line);
    return m ? { dropped: Number(m[1]), overflows: Number(m[2]), lost: Number(m[3]) } : { dropped: NaN, overflows: NaN, lost: NaN };
}

// One reading of both ends of the stream, as close together as the calls allow.
async function streamCounts(session, webPort, workdir) {
    const ids = ["FeedSamples", "FeedTicksMissed", "FeedLastTick"].map((n) => ({ nodeId: `ns=1;s=PLC.${n}`, attributeId: AttributeIds.Value }));
    const [applied, gaps, lastTick] = (await session.read(ids)).map((dv) => Number(dv.value.value));
    const status = await hostStatus(webPort, workdir);
    return { applied, gaps, lastTick, produced: status.samples.received, missed: status.samples.missed, hub: feedHub(status) };
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };

async function measure(endpoint, nodeId, n, pid, workdir, webPort) {
    const manager = new OPCUACertificateManager({ rootFolder: path.join(workdir, "bench-client-pki"), automaticallyAcceptUnknownCertificate: true });
    const sessions = [];
    const latencies = [];
    let recording = false;
    for (let i = 0; i < n; ++i) {
        const client = OPCUAClient.create({ applicationName: "plc-opcua-bench", securityMode: MessageSecurityMode.None,
            securityPolicy: SecurityPolicy.None, endpointMustExist: false, clientCertificateManager: manager,
            connectionStrategy: { maxRetry: 0 } });
        await client.connect(endpoint);
        const session = await client.createSession({ type: UserTokenType.Anonymous });
        const sub = ClientSubscription.create(session, { requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 20,
            requestedLifetimeCount: 600, maxNotificationsPerPublish: 1000, publishingEnabled: true });
        const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
            { samplingInterval: 20, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
        item.on("changed", (dv) => { if (recording && typeof dv.value.value === "number") latencies.push(Date.now() - dv.value.value); });
        sessions.push({ client, session, sub });
    }
    await new Promise((r) => setTimeout(r, 1000));
    const counted = webPort ? sessions[0].session : null;
    const startCounts = counted && await streamCounts(counted, webPort, workdir);
    const before = procFigures(pid);
    recording = true;
    await new Promise((r) => setTimeout(r, seconds * 1000));
    recording = false;
    const after = procFigures(pid);
    const endCounts = counted && await streamCounts(counted, webPort, workdir);
    let stream = null;
    if (counted) {
        const d = (k) => endCounts[k] - startCounts[k];
        const gaps = d("gaps"), missed = d("missed");
        stream = { produced: d("produced"), applied: d("applied"), ticks: d("lastTick"), gaps, missed,
            dropped: Math.max(0, gaps - missed), hubDropped: endCounts.hub.dropped - startCounts.hub.dropped,
            hubLost: endCounts.hub.lost - startCounts.hub.lost };
    }
    for (const s of sessions) {
        await s.sub.terminate().catch(() => {});
        await s.session.close().catch(() => {});
        await s.client.disconnect();
    }
    return { n, samples: latencies.length, p50: Math.round(pct(latencies, 0.5)), p99: Math.round(pct(latencies, 0.99)),
        cpu: (after.cpuS - before.cpuS) / seconds * 100, rssMiB: after.rssKiB / 1024, stream };
}

// "3000 / 2999, 0 gaps (0), dropped 0 (hub: 0 clients dropped, 0 events lost)": produced and applied
// are read a moment apart, so they may differ by a sample at either end;
// the gaps are counted by tick and the hub's figures exactly.
function streamText(s) {
    if (!s) return "n/a";
    return `${s.produced} / ${s.applied} over ${s.ticks} ticks, ${s.gaps} gaps (${s.missed}), dropped ${s.dropped} ` +
        `(hub: ${s.hubDropped} clients dropped, ${s.hubLost} events lost)`;
}

async function main() {
    const results = [];
    // The gateway, fed by plc-host.
    // With the web front end too, for plc-host's own counts (/api/status).
    const webPort = await freePort();
    const plc = await new PlcHost(hostPath, { extra: ["--opcua-security-none", "--opcua-allow-anonymous",
        "--web", `127.0.0.1:${webPort}`] }).start();
    const gateway = plc.gatewayPid();
    const idle = procFigures(gateway);
    for (const n of counts) {
        results.push({ side: "gateway", ...(await measure(plc.endpoint, "ns=1;s=TOF1.NOW", n, gateway, plc.workdir, webPort)) });
        console.error(`gateway, ${n} clients: ${JSON.stringify(results[results.length - 1])}`);
    }
    await plc.stop();
    const fed = plc.lines.find((l) => l.startsWith("opcua: feed: ")) || "opcua: feed: (no figures)";

    // The bare library, in a process of its own.
    const port = await freePort();
    const bare = spawn(process.execPath, [path.join(__dirname, "opcua_bare_server.js"), String(port), plc.workdir],
        { stdio: ["ignore", "pipe", "pipe"], env: process.env });
    bare.stderr.resume();
    process.on("exit", () => bare.kill("SIGKILL"));
    let said = "";
    bare.stdout.on("data", (c) => { said += c; });
    await waitFor(() => said.includes("serving"), 60, "the bare server");
    const bareIdle = procFigures(bare.pid);
    for (const n of counts) {
        results.push({ side: "bare", ...(await measure(`opc.tcp://127.0.0.1:${port}`, "ns=1;s=NOW", n, bare.pid, plc.workdir)) });
        console.error(`bare, ${n} clients: ${JSON.stringify(results[results.length - 1])}`);
    }
    bare.kill("SIGTERM");

    console.log(`machine: ${require("node:os").cpus().length} CPUs, node ${process.version}; ${seconds} s per run`);
    console.log(`gateway idle RSS ${(idle.rssKiB / 1024).toFixed(0)} MiB, bare library idle RSS ${(bareIdle.rssKiB / 1024).toFixed(0)} MiB; ${fed}`);
    console.log("| clients | gateway p50 / p99 | bare p50 / p99 | p99 ratio (goal <= 1.2x) | gateway CPU / RSS | bare CPU / RSS | " +
        "stream: produced / applied, gaps (plc-host missed), dropped (goal 0) |");
    console.log("|---|---|---|---|---|---|---|");
    for (const n of counts) {
        const g = results.find((r) => r.side === "gateway" && r.n === n), b = results.find((r) => r.side === "bare" && r.n === n);
        console.log(`| ${n} | ${g.p50} / ${g.p99} ms (${g.samples}) | ${b.p50} / ${b.p99} ms (${b.samples}) | ${(g.p99 / b.p99).toFixed(2)}x | ` +
            `${g.cpu.toFixed(0)} % / ${g.rssMiB.toFixed(0)} MiB | ${b.cpu.toFixed(0)} % / ${b.rssMiB.toFixed(0)} MiB | ` +
            `${streamText(g.stream)} |`);
    }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
