// opcua_wire_test.js - an independent check of plc-opcua's wire: a loopback
// capture of real sessions, decoded by Debian's tshark and its OPC UA
// dissector. One session over a None endpoint (anonymous, read-only: the
// services show in the clear), one SignAndEncrypt with a user. No packet may
// be malformed, and the services seen are the ones the clients used.
//
//   NODE_PATH=build/host/opcua/node_modules node opcua_wire_test.js build/host/plc-host
// Exits 77 (skipped) when tshark cannot capture on loopback here.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const path = require("node:path");
const {
    AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, StatusCodes, Variant,
    ClientSubscription, ClientMonitoredItem, TimestampsToReturn,
} = require("node-opcua");
const { PlcHost, waitFor } = require("./plc_host");
const { Clients, user, anonymous } = require("./opcua_clients");

function canCapture() {
    try {
        return execFileSync("tshark", ["-D"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).includes("lo");
    } catch {
        return false;
    }
}
if (!canCapture()) {
    process.stdout.write("tshark cannot capture on loopback here: skipped\n");
    process.exit(77);
}

// The encoding ids of the services (OPC UA's numeric NodeIds of the binary encodings).
const service = {
    446: "OpenSecureChannelRequest", 428: "GetEndpointsRequest", 461: "CreateSessionRequest",
    467: "ActivateSessionRequest", 527: "BrowseRequest", 631: "ReadRequest", 673: "WriteRequest",
    787: "CreateSubscriptionRequest", 751: "CreateMonitoredItemsRequest", 826: "PublishRequest",
    473: "CloseSessionRequest", 452: "CloseSecureChannelRequest", 847: "DeleteSubscriptionsRequest",
    397: "ServiceFault",
};

let plc, clients, capture, file;

before(async () => {
    plc = new PlcHost(process.argv[2], { extra: ["--opcua-security-none", "--opcua-allow-anonymous"] });
    const { freePort } = require("./plc_host");
    plc.port = await freePort();
    file = path.join(plc.workdir, "opcua.pcapng");
    capture = spawn("tshark", ["-q", "-i", "lo", "-f", `tcp port ${plc.port}`, "-w", file], { stdio: ["ignore", "ignore", "pipe"] });
    let said = "";
    capture.stderr.on("data", (c) => { said += c; });
    await waitFor(() => said.includes("Capturing on") || capture.exitCode !== null, 20, "tshark capturing");
    assert.equal(capture.exitCode, null, said);
    await plc.start();
    clients = new Clients(plc.workdir);
});

after(async () => {
    if (capture && capture.exitCode === null) capture.kill("SIGTERM");
    if (plc) await plc.stop();
});

test("sessions over None and SignAndEncrypt, captured and decoded without a malformed packet", async () => {
    // In the clear: anonymous may browse, read and subscribe, never write.
    const open = await clients.session(plc.endpoint, anonymous, { mode: MessageSecurityMode.None, policy: SecurityPolicy.None });
    await open.session.browse("ns=1;s=PLC_VELDRA");
    assert.equal((await open.session.read({ nodeId: "ns=1;s=FLIP", attributeId: AttributeIds.Value })).statusCode, StatusCodes.Good);
    const sub = ClientSubscription.create(open.session, { requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 10,
        requestedLifetimeCount: 100, publishingEnabled: true });
    await new Promise((r) => sub.on("started", r));
    const item = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=FLIP", attributeId: AttributeIds.Value },
        { samplingInterval: 20, queueSize: 10 }, TimestampsToReturn.Both);
    let seen = 0;
    item.on("changed", () => ++seen);
    await waitFor(() => seen >= 3, 30, "notifications");
    assert.equal(await open.session.write({ nodeId: "ns=1;s=FLIP", attributeId: AttributeIds.Value,
        value: { value: new Variant({ dataType: DataType.Boolean, value: true }) } }), StatusCodes.BadUserAccessDenied);
    await sub.terminate();
    await open.close();

    // Encrypted, once the client's certificate is trusted.
    await assert.rejects(clients.session(plc.endpoint, user(plc.user, plc.password)));
    const refused = plc.gatewayCommand(["list", "--workdir", plc.workdir]).split("\n").find((l) => l.startsWith("refused "));
    plc.gatewayCommand(["trust", refused.slice(8).trim(), "--workdir", plc.workdir]);
    const secure = await waitFor(() => clients.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null), 20, "a secure session");
    assert.equal((await secure.session.read({ nodeId: "ns=1;s=FLIP", attributeId: AttributeIds.Value })).statusCode, StatusCodes.Good);
    await secure.close();

    // Let the last packets reach the file, then stop the capture.
    await new Promise((r) => setTimeout(r, 500));
    capture.kill("SIGTERM");
    await new Promise((r) => (capture.exitCode !== null ? r() : capture.on("exit", r)));

    const decode = (...args) => execFileSync("tshark", ["-r", file, "-d", `tcp.port==${plc.port},opcua`, ...args],
        { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    const malformed = decode("-Y", "_ws.malformed || _ws.expert.severity == error").trim();
    assert.equal(malformed, "", "malformed or erroneous packets:\n" + malformed);
    const fields = decode("-T", "fields", "-e", "tcp.stream", "-e", "opcua.transport.type", "-e", "opcua.servicenodeid.numeric",
        "-e", "opcua.security.spu").trim().split("\n").map((l) => l.split("\t"));
    const types = new Set(fields.flatMap((f) => (f[1] || "").split(",")).filter(Boolean));
    for (const t of ["HEL", "ACK", "OPN", "MSG", "CLO"]) assert.ok(types.has(t), `${t} on the wire (${[...types]})`);
    // Services are read on the channels in the clear; the others are encrypted.
    const policies = new Map();
    for (const f of fields) if (f[3]) policies.set(f[0], f[3]);
    const clear = new Set([...policies].filter(([, uri]) => uri.endsWith("#None")).map(([stream]) => stream));
    const encrypted = [...policies.values()].filter((uri) => uri.endsWith("#Basic256Sha256"));
    assert.ok(clear.size > 0 && encrypted.length > 0, `channels in the clear and encrypted (${[...policies.values()]})`);
    const ids = new Set(fields.filter((f) => clear.has(f[0])).flatMap((f) => (f[2] || "").split(",")).filter(Boolean).map(Number));
    const names = [...ids].map((id) => service[id] || service[id - 3]?.replace("Request", "Response") || `id ${id}`);
    for (const name of ["GetEndpointsRequest", "CreateSessionRequest", "ActivateSessionRequest", "BrowseRequest",
        "ReadRequest", "CreateSubscriptionRequest", "CreateMonitoredItemsRequest", "PublishRequest", "WriteRequest",
        "CloseSessionRequest", "ReadResponse", "PublishResponse", "WriteResponse"])
        assert.ok(names.includes(name), `${name} decoded (seen: ${names.join(", ")})`);
    const unexpected = names.filter((n) => n.startsWith("id "));
    assert.deepEqual(unexpected, [], "only the services the clients used");
});
