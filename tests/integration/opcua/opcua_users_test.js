// opcua_users_test.js - OPC UA logins against plc-host's users file: the
// real plc-host with --opcua and a users.toml in its work directory,
// node-opcua's own client.
//
//   NODE_PATH=build/host/opcua/node_modules node opcua_users_test.js build/host/plc-host
//
// The gateway's own [opcua] user no longer logs in once users exist; an
// operator writes and forces, a viewer is refused with BadUserAccessDenied;
// every change and refusal is in the audit trail as "opcua USER"; failed
// logins are slowed down and locked out as the web's are.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { AttributeIds, DataType, StatusCodes, Variant } = require("node-opcua");
const { PlcHost, waitFor } = require("./plc_host");
const { Clients, user } = require("./opcua_clients");

const hostPath = process.argv[2];
const people = { olga: ["operator", "olga's long passphrase"], vic: ["viewer", "vic's long passphrase"] };
let plc, clients;

const write = async (session, nodeId, dataType, value) =>
    session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: new Variant({ dataType, value }) } });
const audit = (...args) =>
    JSON.parse(execFileSync(hostPath, ["audit", "--workdir", plc.workdir, "--json", ...args], { encoding: "utf8" }));

before(async () => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-users-"));
    for (const [name, [role, password]] of Object.entries(people))
        execFileSync(hostPath, ["user", "add", name, "--role", role, "--workdir", workdir], { input: password + "\n" });
    plc = await new PlcHost(hostPath, { workdir }).start();
    clients = new Clients(plc.workdir);
    // The client's certificate, refused at first, trusted by the engineer.
    await assert.rejects(clients.session(plc.endpoint, user("olga", people.olga[1])));
    const refused = plc.gatewayCommand(["list", "--workdir", plc.workdir]).split("\n").find((l) => l.startsWith("refused "));
    plc.gatewayCommand(["trust", refused.slice(8).trim(), "--workdir", plc.workdir]);
});

after(async () => {
    if (!plc) return;
    const r = await plc.stop();
    assert.deepEqual(plc.lines.filter((l) => /Sanitizer|runtime error:|internal error/.test(l)), [], "no fault");
    assert.equal(r.code, 0, plc.lines.slice(-20).join("\n"));
});

test("an operator of the users file writes and forces, audited as opcua USER", async () => {
    const s = await waitFor(() => clients.session(plc.endpoint, user("olga", people.olga[1])).catch(() => null), 20,
        "olga's session");
    try {
        // Allowed (the program then overwrites TOF1.PT in the same cycle, which the write reports).
        const wrote = await write(s.session, "ns=1;s=TOF1.PT", DataType.Double, 3000);
        assert.ok([StatusCodes.Good, StatusCodes.BadInvalidState].includes(wrote), wrote.toString());
        const forced = await s.session.call({ objectId: "ns=1;s=PLC_VELDRA", methodId: "ns=1;s=FLIP.Force",
            inputArguments: [new Variant({ dataType: DataType.Boolean, value: true })] });
        assert.equal(forced.statusCode, StatusCodes.Good);
        assert.equal((await s.session.call({ objectId: "ns=1;s=PLC", methodId: "ns=1;s=PLC.ReleaseAll" })).statusCode,
            StatusCodes.Good);
    } finally {
        await s.close();
    }
    const mine = audit("--user", "olga");
    assert.ok(mine.some((r) => r.action === "login" && r.variable === "olga" && r.result === "ok: operator"), "the login");
    for (const [action, variable] of [["write", "TOF1.PT"], ["force", "FLIP"], ["release all", ""]])
        assert.ok(mine.some((r) => r.who === "opcua olga" && r.action === action && r.variable === variable && r.result === "ok"),
            `${action} recorded: ${JSON.stringify(mine)}`);
});

test("a viewer reads but its writes and method calls are refused with BadUserAccessDenied", async () => {
    const s = await clients.session(plc.endpoint, user("vic", people.vic[1]));
    try {
        assert.equal((await s.session.read({ nodeId: "ns=1;s=FLIP", attributeId: AttributeIds.Value })).statusCode,
            StatusCodes.Good);
        assert.equal(await write(s.session, "ns=1;s=TOF1.PT", DataType.Double, 4000), StatusCodes.BadUserAccessDenied);
        const forced = await s.session.call({ objectId: "ns=1;s=PLC_VELDRA", methodId: "ns=1;s=FLIP.Force",
            inputArguments: [new Variant({ dataType: DataType.Boolean, value: true })] });
        assert.equal(forced.statusCode, StatusCodes.BadUserAccessDenied);
    } finally {
        await s.close();
    }
    const refused = audit("--user", "vic").filter((r) => r.who === "opcua vic" && r.action !== "login");
    assert.deepEqual(refused.map((r) => [r.action, r.variable, r.result]),
        [["write", "TOF1.PT", "refused: role viewer"], ["force", "FLIP", "refused: role viewer"]]);
    assert.ok(plc.lines.some((l) => /refused: opcua vic \(viewer\) may not write TOF1\.PT/.test(l)), "said by plc-host");
});

test("the gateway's own user is no way in once users exist; failed logins slow down, then lock out, name and address", async () => {
    await assert.rejects(clients.session(plc.endpoint, user(plc.user, plc.password)), "the [opcua] user is the fallback only");
    for (let i = 1; i <= 5; ++i) await assert.rejects(clients.session(plc.endpoint, user("vic", `wrong ${i}`)));
    await assert.rejects(clients.session(plc.endpoint, user("vic", people.vic[1])), "locked out: even the right password");
    // The web's rule: each failure makes the next attempt wait longer (1, 2,
    // 4, 8 s), the fifth locks out for a minute; an attempt that comes before
    // its time is refused unchecked. From the client's address too: another
    // name from it waits as well.
    await assert.rejects(clients.session(plc.endpoint, user("olga", people.olga[1])), "the address is locked out too");
    const logins = audit("--user", "vic").filter((r) => r.action === "login").map((r) => r.result);
    const tail = logins.slice(-6);
    const waits = tail.map((r) => /^refused: too many failed logins, wait (\d+) s$/.exec(r)).filter(Boolean).map((m) => Number(m[1]));
    assert.ok(waits.length >= 4, `quick retries refused unchecked: ${JSON.stringify(tail)}`);
    assert.ok(tail.every((r) => r === "failed" || /^refused: too many failed logins/.test(r)), JSON.stringify(tail));
    assert.ok(waits[waits.length - 1] > 8, `locked out for a minute at the end: ${JSON.stringify(tail)}`);
    for (let i = 1; i < waits.length; ++i)
        if (waits[i] < 50) assert.ok(waits[i] >= waits[i - 1] - 1, `the delay grows: ${JSON.stringify(waits)}`);
    assert.ok(plc.lines.some((l) => /opcua: login of vic refused: too many failed logins/.test(l)), "said by the gateway");
});
