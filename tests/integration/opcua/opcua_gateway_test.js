// opcua_gateway_test.js - plc-opcua end to end: the real plc-host and
// library with --opcua, node-opcua's own client, mbpoll for the Modbus side.
//
//   NODE_PATH=build/host/opcua/node_modules node opcua_gateway_test.js build/host/plc-host
//
// One plc-host serves the whole file, in order: the client's certificate
// refused until trusted, the security checks, browse, read, a subscription
// that runs while the rest goes on, writes, forcing, bad values, a second
// client's certificate trusted then rejected again, then the gateway killed (plc-host starts it again) and plc-host killed
// (BadNoCommunication, Good again after a restart).
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const {
    AttributeIds, BrowseDirection, DataType, MessageSecurityMode, NodeClass, SecurityPolicy, StatusCodes,
    ClientSubscription, ClientMonitoredItem, TimestampsToReturn, Variant, VariantArrayType,
} = require("node-opcua");
const { PlcHost, waitFor } = require("./plc_host");
const { Clients, user, anonymous } = require("./opcua_clients");

const hostPath = process.argv[2];
let plc, clients, main, startedAt;
const changes = { FLIP: [], OUT_A: [], PAUSE: [], OUT_B: [] };

const read = async (session, nodeId) => session.read({ nodeId, attributeId: AttributeIds.Value });
const write = async (session, nodeId, dataType, value, extra = {}) =>
    session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: new Variant({ dataType, value, ...extra }) } });
// A row's methods are called on its folder: PLC_VELDRA, or its block instance's.
const folderOf = (id) => { const n = id.replace("ns=1;s=", ""); return n.includes(".") ? `ns=1;s=${n.split(".")[0]}` : "ns=1;s=PLC_VELDRA"; };
const call = async (session, objectId, methodId, inputArguments = []) =>
    session.call({ objectId: objectId === "ns=1;s=PLC" ? objectId : folderOf(objectId), methodId, inputArguments });
const modbusCoil = (address) => {
    const out = execFileSync("mbpoll", ["-m", "tcp", "-a", "1", "-t", "0", "-r", String(address + 1), "-c", "1", "-1",
        "-p", String(plc.modbusPort), "127.0.0.1"], { encoding: "utf8" });
    return /\[\d+\]:\s+(\d)/.exec(out)[1] === "1";
};

before(async () => {
    startedAt = Date.now();
    plc = await new PlcHost(hostPath).start();
    clients = new Clients(plc.workdir);
});

after(async () => {
    if (main) await main.close().catch(() => {});
    if (plc) {
        const r = await plc.stop();
        if (r.code === null && r.signal === null) return;
        const reports = plc.lines.filter((l) => /Sanitizer|runtime error:|internal error/.test(l));
        assert.deepEqual(reports, [], "no fault in plc-host or the gateway");
        assert.equal(r.code, 0, plc.lines.slice(-20).join("\n"));
    }
});

test("an untrusted client certificate is refused until an engineer trusts it", async () => {
    await assert.rejects(clients.session(plc.endpoint, user(plc.user, plc.password)));
    const listed = plc.gatewayCommand(["list", "--workdir", plc.workdir]);
    assert.match(listed, /^refused /m, "the refused certificate is listed");
    const refused = listed.split("\n").find((l) => l.startsWith("refused ")).slice(8).trim();
    plc.gatewayCommand(["trust", refused, "--workdir", plc.workdir]);
    assert.match(plc.gatewayCommand(["list", "--workdir", plc.workdir]), /^trusted /m);
    main = await waitFor(() => clients.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null), 20,
        "a session once the certificate is trusted");
});

test("security: no None endpoint, three policies, no anonymous login, no wrong password", async () => {
    const endpoints = await main.client.getEndpoints();
    assert.ok(endpoints.length > 0);
    assert.ok(endpoints.every((e) => e.securityMode === MessageSecurityMode.SignAndEncrypt), "SignAndEncrypt only");
    assert.deepEqual([...new Set(endpoints.map((e) => e.securityPolicyUri))].sort(),
        [SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss, SecurityPolicy.Basic256Sha256].sort());
    assert.ok(plc.lines.some((l) => l.startsWith("opcua: serving opc.tcp://plc-test.example:")), "the configured host name is advertised");
    const { exploreCertificate } = require("node-opcua-crypto");
    const san = exploreCertificate(endpoints[0].serverCertificate).tbsCertificate.extensions.subjectAltName;
    assert.ok(san.dNSName.includes("plc-test.example"), "the host name is in the server's certificate");
    assert.ok(endpoints.every((e) => e.userIdentityTokens.every((t) => t.tokenType !== 0)), "no anonymous token policy");
    await assert.rejects(clients.session(plc.endpoint, anonymous));
    await assert.rejects(clients.session(plc.endpoint, user(plc.user, "wrong password")));
    await assert.rejects(clients.session(plc.endpoint, user("nobody", plc.password)));
    for (const policy of [SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss]) {
        const s = await clients.session(plc.endpoint, user(plc.user, plc.password), { policy });
        assert.equal((await read(s.session, "ns=1;s=FLIP")).statusCode, StatusCodes.Good);
        await s.close();
    }
    // A None channel is there for discovery alone (GetEndpoints); no session opens on it.
    await assert.rejects(clients.session(plc.endpoint, user(plc.user, plc.password), { mode: MessageSecurityMode.None, policy: SecurityPolicy.None }));
});

test("a subscription sees FLIP change and OUT_A, PAUSE, OUT_B in turn (collected while the others run)", async () => {
    const sub = ClientSubscription.create(main.session, { requestedPublishingInterval: 50, requestedLifetimeCount: 1000,
        requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 1000, publishingEnabled: true });
    await new Promise((resolve) => sub.on("started", resolve));
    for (const name of Object.keys(changes)) {
        const item = ClientMonitoredItem.create(sub, { nodeId: `ns=1;s=${name}`, attributeId: AttributeIds.Value },
            { samplingInterval: 20, discardOldest: true, queueSize: 100 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => changes[name].push({ value: dv.value.value, status: dv.statusCode, at: dv.sourceTimestamp }));
    }
    await waitFor(() => changes.FLIP.length >= 5, 20, "FLIP changes");
    assert.ok(changes.FLIP.slice(1).every((c, i) => c.value !== changes.FLIP[i].value || c.status !== changes.FLIP[i].status));
});

test("browse: 84 variables in their folders, types, units, a Forced property each", async () => {
    const browse = async (nodeId) => (await main.session.browse({ nodeId, browseDirection: BrowseDirection.Forward,
        resultMask: 63, nodeClassMask: 0, includeSubtypes: true, referenceTypeId: "HierarchicalReferences" })).references;
    const top = await browse("ns=1;s=PLC_VELDRA");
    const variables = [], folders = top.filter((r) => r.nodeClass === NodeClass.Object);
    variables.push(...top.filter((r) => r.nodeClass === NodeClass.Variable));
    for (const f of folders) {
        const inner = await browse(f.nodeId);
        for (const r of inner.filter((x) => x.nodeClass === NodeClass.Variable)) {
            assert.ok(r.nodeId.value.startsWith(`${f.browseName.name}.`), `${r.nodeId.value} in folder ${f.browseName.name}`);
            variables.push(r);
        }
    }
    assert.equal(variables.length, 84);
    assert.ok(folders.some((f) => f.browseName.name === "TOF1") && folders.some((f) => f.browseName.name === "F_TRIG1"));
    const dataType = async (id) => (await main.session.read({ nodeId: id, attributeId: AttributeIds.DataType })).value.value.toString();
    assert.equal(await dataType("ns=1;s=FLIP"), "ns=0;i=1");        // Boolean
    assert.equal(await dataType("ns=1;s=TOF1.PHASE"), "ns=0;i=2");  // SByte
    assert.equal(await dataType("ns=1;s=TOF1.PT"), "ns=0;i=290");   // Duration
    const pt = await read(main.session, "ns=1;s=TOF1.PT");
    assert.equal(pt.statusCode, StatusCodes.Good);
    assert.equal(pt.value.value, 3000);
    // TOF1.PT never changes: its source time is the gateway's first snapshot,
    // taken after plc-host started and before now (however long ago that
    // is on a loaded machine).
    assert.ok(pt.sourceTimestamp instanceof Date, String(pt.sourceTimestamp));
    assert.ok(startedAt <= pt.sourceTimestamp.getTime() && pt.sourceTimestamp.getTime() <= Date.now(),
        `source time ${pt.sourceTimestamp.toISOString()}, plc-host started at ${new Date(startedAt).toISOString()}`);
    const unitRef = (await browse("ns=1;s=TOF1.PT")).find((r) => r.browseName.name === "EngineeringUnits");
    const unit = (await read(main.session, unitRef.nodeId)).value.value;
    assert.equal(unit.displayName.text, "ms");
    const description = await main.session.read({ nodeId: "ns=1;s=TOF1.PT", attributeId: AttributeIds.Description });
    assert.match(description.value.value.text, /TIME variable PT of block instance TOF1/);
    const forcedRef = (await browse("ns=1;s=OUT_A")).find((r) => r.browseName.name === "Forced");
    assert.equal((await read(main.session, forcedRef.nodeId)).value.value, false);
    const plcObject = (await browse("ns=1;s=PLC")).map((r) => r.browseName.name).sort();
    for (const name of ["Running", "Cycles", "Overruns", "ExecutionTime", "RetainRestored", "ReleaseAll"])
        assert.ok(plcObject.includes(name), name);
    await waitFor(async () => (await read(main.session, "ns=1;s=PLC.Running")).value.value === true, 30, "Running");
    assert.ok((await read(main.session, "ns=1;s=PLC.Cycles")).value.value > 0);
});

test("write: once, refused on a forced row and while the PLC is stopped, with the core's text", async () => {
    // TOF1.PHASE is the block's own state: a write holds until the program moves it.
    // TOF1.PT is assigned by the program every cycle: the written value does not hold.
    const pt = await write(main.session, "ns=1;s=TOF1.PT", DataType.Double, 4000);
    assert.equal(pt, StatusCodes.BadInvalidState);
    const r = await main.session.performMessageTransaction(new (require("node-opcua").WriteRequest)({
        requestHeader: { returnDiagnostics: 0x3ff },
        nodesToWrite: [{ nodeId: "ns=1;s=TOF1.PT", attributeId: AttributeIds.Value,
            value: { value: new Variant({ dataType: DataType.Double, value: 4000 }) } }] }));
    assert.equal(r.results[0], StatusCodes.BadInvalidState);
    assert.match(r.diagnosticInfos[0].additionalInfo, /program set it to T#3s/);

    assert.equal((await call(main.session, "ns=1;s=OUT_A", "ns=1;s=OUT_A.Force",
        [new Variant({ dataType: DataType.Boolean, value: false })])).statusCode, StatusCodes.Good);
    await waitFor(async () => (await read(main.session, "ns=1;s=OUT_A")).value.value === false, 30, "OUT_A forced");
    assert.equal(await write(main.session, "ns=1;s=OUT_A", DataType.Boolean, true), StatusCodes.BadLocked);
    assert.equal((await call(main.session, "ns=1;s=OUT_A", "ns=1;s=OUT_A.Release")).statusCode, StatusCodes.Good);

    plc.command("stop");
    await waitFor(async () => (await read(main.session, "ns=1;s=FLIP")).statusCode === StatusCodes.UncertainLastUsableValue,
        30, "UncertainLastUsableValue while stopped");
    assert.equal(await write(main.session, "ns=1;s=FLIP", DataType.Boolean, true), StatusCodes.BadOutOfService);
    plc.command("start");
    await waitFor(async () => (await read(main.session, "ns=1;s=FLIP")).statusCode === StatusCodes.Good, 30, "Good again");
    assert.ok(plc.lines.some((l) => /opcua operator wrote TOF1\.PT/.test(l)), "plc-host names the OPC UA user");
});

test("Force and Release: held, seen in plc-host and over Modbus; ReleaseAll", async () => {
    const force = (value) => call(main.session, "ns=1;s=FLIP", "ns=1;s=FLIP.Force", [new Variant({ dataType: DataType.Boolean, value })]);
    assert.equal((await force(true)).statusCode, StatusCodes.Good);
    const forcedRef = (await main.session.browse("ns=1;s=FLIP")).references.find((r) => r.browseName.name === "Forced");
    await waitFor(async () => (await read(main.session, forcedRef.nodeId)).value.value === true, 30, "Forced TRUE");
    // Held: many cycles on, FLIP (which toggles every cycle) is still TRUE.
    const seen = [];
    for (let i = 0; i < 10; ++i) {
        seen.push((await read(main.session, "ns=1;s=FLIP")).value.value);
        await new Promise((r) => setTimeout(r, 30));
    }
    assert.ok(seen.every((v) => v === true), seen.join(","));
    assert.equal(modbusCoil(0), true, "Modbus sees the forced FLIP");
    assert.ok(plc.lines.some((l) => /opcua operator forced FLIP/.test(l)), plc.lines.slice(-5).join("\n"));
    assert.equal((await call(main.session, "ns=1;s=FLIP", "ns=1;s=FLIP.Release")).statusCode, StatusCodes.Good);
    await waitFor(async () => (await read(main.session, forcedRef.nodeId)).value.value === false, 30, "Forced FALSE");
    const pt = (value) => call(main.session, "ns=1;s=TOF1.PT", "ns=1;s=TOF1.PT.Force", [new Variant({ dataType: DataType.Double, value })]);
    assert.equal((await pt(1500)).statusCode, StatusCodes.Good);
    await waitFor(async () => (await read(main.session, "ns=1;s=TOF1.PT")).value.value === 1500, 30, "PT forced to 1.5 s");
    assert.equal((await call(main.session, "ns=1;s=PLC", "ns=1;s=PLC.ReleaseAll")).statusCode, StatusCodes.Good);
    await waitFor(async () => (await read(main.session, "ns=1;s=TOF1.PT")).value.value === 3000, 30, "PT released");
});

test("bad values are refused and the gateway keeps serving", async () => {
    const from = plc.lines.length;
    const cases = [
        ["TOF1.PHASE", { dataType: DataType.Int32, value: 300 }, StatusCodes.BadOutOfRange],
        ["TOF1.PHASE", { dataType: DataType.Int32, value: -129 }, StatusCodes.BadOutOfRange],
        ["TOF1.PHASE", { dataType: DataType.Double, value: 1.5 }, StatusCodes.BadTypeMismatch],
        ["TOF1.PHASE", { dataType: DataType.String, value: "1" }, StatusCodes.BadTypeMismatch],
        ["FLIP", { dataType: DataType.String, value: "TRUE" }, StatusCodes.BadTypeMismatch],
        ["FLIP", { dataType: DataType.Int32, value: 1 }, StatusCodes.BadTypeMismatch],
        ["FLIP", { dataType: DataType.Boolean, arrayType: VariantArrayType.Array, value: [true, false] }, StatusCodes.BadTypeMismatch],
        ["TOF1.PT", { dataType: DataType.Double, value: NaN }, StatusCodes.BadOutOfRange],
        ["TOF1.PT", { dataType: DataType.Double, value: Infinity }, StatusCodes.BadOutOfRange],
        ["TOF1.PT", { dataType: DataType.Double, value: 1e300 }, StatusCodes.BadOutOfRange],
        ["TOF1.PT", { dataType: DataType.String, value: "x".repeat(100000) }, null],
        ["TOF1.PT", { dataType: DataType.ByteString, value: Buffer.alloc(60000, 0x41) }, StatusCodes.BadTypeMismatch],
    ];
    for (const [name, variant, expected] of cases) {
        let status;
        try {
            status = await main.session.write({ nodeId: `ns=1;s=${name}`, attributeId: AttributeIds.Value,
                value: { value: new Variant(variant) } });
        } catch (e) {
            status = e;  // a string beyond the server's limit may cost the request, never the gateway
        }
        if (expected) assert.equal(status, expected, `${name} ${variant.dataType} ${String(variant.value).slice(0, 20)}`);
        else assert.ok(!(status instanceof StatusCodes.Good.constructor) || status.isNotGood(), "a huge string is refused");
        // Methods take the same checks.
        const r = await call(main.session, `ns=1;s=${name}`, `ns=1;s=${name}.Force`, [new Variant(variant)]).catch((e) => e);
        assert.ok(r instanceof Error || r.statusCode.isNotGood(), `Force(${name}) refuses it`);
    }
    const s = await waitFor(() => clients.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null), 20, "a new session");
    assert.equal((await read(s.session, "ns=1;s=FLIP")).statusCode, StatusCodes.Good, "still serving");
    await s.close();
    const r = await call(main.session, "ns=1;s=FLIP", "ns=1;s=FLIP.Force", []);
    assert.ok(r.statusCode.isNotGood(), "Force without its argument");
    const reached = plc.lines.slice(from).filter((l) => /^opcua operator (wrote|forced)/.test(l));
    assert.deepEqual(reached, [], "nothing bad reached plc-host");
});

test("the subscription saw OUT_A, PAUSE and OUT_B in turn", async () => {
    // Rising edges after each item's first notification (its value at subscribing).
    const order = () => {
        const rises = [];
        for (const name of ["OUT_A", "PAUSE", "OUT_B"])
            for (const c of changes[name].slice(1)) if (c.value === true) rises.push({ name, at: c.at.getTime() });
        return rises.sort((a, b) => a.at - b.at).map((r) => r.name).join(" ");
    };
    // Which output follows an interlude is the parity of the cycle that sees
    // PAUSE fall: a late cycle on a loaded machine may pick OUT_A again (and
    // the stop and start above begin with OUT_A), so OUT_B may take a few
    // turns of 4 s to come: a bound only a hang reaches.
    await waitFor(() => /OUT_A PAUSE OUT_B/.test(order()), 60, `OUT_A, PAUSE, OUT_B in turn (${order()}) ` +
        JSON.stringify(Object.fromEntries(Object.entries(changes).map(([k, v]) => [k, v.map((c) => `${c.value}@${c.at.toISOString().slice(17)}`)]))));
});

test("a certificate rejected again is refused again, until trusted once more", async () => {
    // A second client of its own certificate, so that the main session's stays trusted.
    const other = new Clients(path.join(plc.workdir, "second-client"));
    const listed = () => plc.gatewayCommand(["list", "--workdir", plc.workdir]);
    const refusedFiles = () => listed().split("\n").filter((l) => l.startsWith("refused ")).map((l) => l.slice(8).trim());
    const before = new Set(refusedFiles());
    await assert.rejects(other.session(plc.endpoint, user(plc.user, plc.password)), "refused while unknown");
    const mine = refusedFiles().find((f) => !before.has(f));
    assert.ok(mine, `the second certificate is listed as refused: ${listed()}`);
    plc.gatewayCommand(["trust", mine, "--workdir", plc.workdir]);
    const s = await waitFor(() => other.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null), 20,
        "a session of the second client once trusted");
    await s.close();
    // The engineer rejects the certificate the client has (its own copy, as it would be handed over).
    const said = plc.gatewayCommand(["reject", other.certificateFile, "--workdir", plc.workdir]);
    assert.match(said, /^refused: /m);
    assert.equal(listed().split("\n").filter((l) => l.startsWith("trusted ")).length, 1, `only the main client stays trusted: ${listed()}`);
    assert.equal(refusedFiles().length, before.size + 1, `listed as refused again: ${listed()}`);
    await waitFor(async () => {
        const again = await other.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null);
        if (again) await again.close();
        return !again;
    }, 20, "the rejected certificate refused");
    // The main client's certificate is still trusted: a session of it opens
    // and reads. (A fresh one: on a loaded machine the second client's key
    // took this process 40 s to make, in which the main session's channel
    // may have been closed; that is no matter of trust.)
    const still = await waitFor(() => clients.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null), 20,
        "a session of the main client's certificate");
    assert.equal((await read(still.session, "ns=1;s=FLIP")).statusCode, StatusCodes.Good);
    await still.close();
    assert.throws(() => plc.gatewayCommand(["reject", path.join(plc.workdir, "no-such.pem"), "--workdir", plc.workdir]),
        "a missing file is an error");
});

test("the gateway killed: plc-host starts it again, and says so once", async () => {
    const pid = plc.gatewayPid();
    assert.ok(pid);
    const before = plc.lines.length;
    process.kill(pid, "SIGKILL");
    await waitFor(() => plc.lines.slice(before).some((l) => l.startsWith("opcua: serving")), 30, "the gateway serving again");
    const said = plc.lines.slice(before).filter((l) => /plc-opcua was killed by signal .*; starting it again/.test(l));
    assert.equal(said.length, 1, plc.lines.slice(before).join("\n"));
    assert.notEqual(plc.gatewayPid(), pid);
    if (main) await main.close().catch(() => {});
    main = await waitFor(() => clients.session(plc.endpoint, user(plc.user, plc.password)).catch(() => null), 20, "a session");
    assert.equal((await read(main.session, "ns=1;s=FLIP")).statusCode, StatusCodes.Good);
});

test("plc-host killed: BadNoCommunication, Good again after a restart (the gateway run on its own)", async () => {
    // The gateway as its own unit runs it: plc-host with --opcua-feed, plc-opcua beside it.
    await main.close();
    main = null;
    const r = await plc.stop();
    assert.equal(r.code, 0, plc.lines.slice(-20).join("\n"));
    const { spawn } = require("node:child_process");
    const path = require("node:path");
    const feedPort = await require("./plc_host").freePort();
    const tokenFile = path.join(plc.workdir, "feed.token");
    const hostArgs = ["run", "--plain", "--trace", "", "--workdir", path.join(plc.workdir, "host"),
        "--opcua-feed", `127.0.0.1:${feedPort}`, "--opcua-feed-token-file", tokenFile];
    fs.mkdirSync(path.join(plc.workdir, "host"), { recursive: true });
    const startHost = async () => {
        const p = spawn(plc.hostPath, hostArgs, { stdio: ["pipe", "pipe", "inherit"] });
        let out = "";
        p.stdout.on("data", (c) => { out += c; });
        await waitFor(() => out.includes("opcua: feed for plc-opcua"), 30, "the feed line");
        return p;
    };
    let host = await startHost();
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600, "the token file is the owner's alone");
    const gateway = spawn(process.execPath, [plc.script, "serve", "--listen", `127.0.0.1:${plc.port}`,
        "--feed", `http://127.0.0.1:${feedPort}`, "--feed-token-file", tokenFile, "--workdir", plc.workdir,
        "--user", plc.user, "--password-hash", plc.hash], { stdio: ["ignore", "pipe", "pipe"] });
    let said = "";
    gateway.stdout.on("data", (c) => { said += c; });
    gateway.stderr.on("data", (c) => { said += c; });
    try {
        await waitFor(() => said.includes("opcua: serving"), 30, "the gateway on its own");
        const s = await clients.session(plc.endpoint, user(plc.user, plc.password));
        assert.equal((await read(s.session, "ns=1;s=FLIP")).statusCode, StatusCodes.Good);
        host.kill("SIGKILL");
        await waitFor(async () => (await read(s.session, "ns=1;s=FLIP")).statusCode === StatusCodes.BadNoCommunication,
            30, "BadNoCommunication");
        assert.equal((await read(s.session, "ns=1;s=TOF1.PT")).statusCode, StatusCodes.BadNoCommunication);
        assert.equal(await write(s.session, "ns=1;s=FLIP", DataType.Boolean, true), StatusCodes.BadNoCommunication);
        host = await startHost();
        await waitFor(async () => (await read(s.session, "ns=1;s=FLIP")).statusCode === StatusCodes.Good, 20, "Good again");
        await s.close();
    } finally {
        gateway.kill("SIGTERM");
        host.kill("SIGTERM");
        await new Promise((r) => gateway.on("exit", r));
        await new Promise((r) => (host.exitCode !== null ? r() : host.on("exit", r)));
    }
    assert.ok(!/internal error/.test(said), said);
});
