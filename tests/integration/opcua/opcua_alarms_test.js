// opcua_alarms_test.js - plc-host's alarms as OPC UA alarm conditions: the
// real plc-host with --opcua, an [[alarm]] on OUT_A and a users file,
// node-opcua's own client subscribed to events.
//
//   NODE_PATH=build/host/opcua/node_modules node opcua_alarms_test.js build/host/plc-host
//
// The raise on OUT_A (held FALSE from the start, then forced TRUE, so the
// alarm moves only when the test says) arrives as an event (active,
// unacknowledged, its severity and message); a viewer's Acknowledge is
// refused, whichever event it names; an operator's is
// plc-host's ack, recorded as "opcua USER", and the condition turns
// acknowledged, as plc-host's own alarm list says.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {
    AttributeIds, ClientMonitoredItem, ClientSubscription, DataType, LocalizedText, StatusCodes, TimestampsToReturn,
    Variant, constructEventFilter,
} = require("node-opcua");
const { PlcHost, waitFor } = require("./plc_host");
const { Clients, user } = require("./opcua_clients");

const hostPath = process.argv[2];
const people = { olga: ["operator", "olga's long passphrase"], vic: ["viewer", "vic's long passphrase"] };
const ALARM = "OUT_A_ON";
const CONDITION = `ns=1;s=Alarms.${ALARM}`;
const ACKNOWLEDGE = "i=9111";  // AcknowledgeableConditionType.Acknowledge
const FIELDS = ["EventId", "ConditionName", "Message", "Severity", "ActiveState.Id", "AckedState.Id", "Retain", "ConditionId"];
let plc, clients, olga, events = [];

const audit = (...args) =>
    JSON.parse(execFileSync(hostPath, ["audit", "--workdir", plc.workdir, "--json", ...args], { encoding: "utf8" }));
const acknowledge = (session, eventId, comment) => session.call({
    objectId: CONDITION, methodId: ACKNOWLEDGE,
    inputArguments: [new Variant({ dataType: DataType.ByteString, value: eventId }),
        new Variant({ dataType: DataType.LocalizedText, value: new LocalizedText({ text: comment }) })],
});
const ofAlarm = (pred) => () => events.find((e) => e.ConditionName === ALARM && pred(e));

before(async () => {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-alarms-"));
    for (const [name, [role, password]] of Object.entries(people))
        execFileSync(hostPath, ["user", "add", name, "--role", role, "--workdir", workdir], { input: password + "\n" });
    const config = path.join(workdir, "plc.toml");
    // OUT_A is held FALSE from the start and forced TRUE by the test: the
    // alarm moves when the test says, never in the program's rhythm (on a
    // slow machine that could bring a new event between two steps).
    fs.writeFileSync(config, `[force]\nOUT_A = "FALSE"\n\n[[alarm]]\nname = "${ALARM}"\nvariable = "OUT_A"\nseverity = "high"\nmessage = "OUT_A is {value}"\n`);
    plc = await new PlcHost(hostPath, { workdir, extra: ["--config", config, "--users", path.join(workdir, "users.toml")] }).start();
    clients = new Clients(plc.workdir);
    await assert.rejects(clients.session(plc.endpoint, user("olga", people.olga[1])));
    const refused = plc.gatewayCommand(["list", "--workdir", plc.workdir]).split("\n").find((l) => l.startsWith("refused "));
    plc.gatewayCommand(["trust", refused.slice(8).trim(), "--workdir", plc.workdir]);
    olga = await waitFor(() => clients.session(plc.endpoint, user("olga", people.olga[1])).catch(() => null), 20, "olga's session");
    const sub = ClientSubscription.create(olga.session, { requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 20,
        requestedLifetimeCount: 600, maxNotificationsPerPublish: 100, publishingEnabled: true });
    const item = ClientMonitoredItem.create(sub, { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
        { queueSize: 100, filter: constructEventFilter(FIELDS) }, TimestampsToReturn.Both);
    item.on("changed", (fields) => {
        const e = Object.fromEntries(FIELDS.map((f, i) => [f, fields[i].value]));
        events.push(e);
    });
    await new Promise((resolve) => item.once("initialized", resolve));
});

after(async () => {
    if (olga) await olga.close().catch(() => {});
    if (!plc) return;
    const r = await plc.stop();
    assert.deepEqual(plc.lines.filter((l) => /Sanitizer|runtime error:|internal error/.test(l)), [], "no fault");
    assert.equal(r.code, 0, plc.lines.slice(-20).join("\n"));
});

test("the condition is in the address space, of AlarmConditionType, with its Acknowledge", async () => {
    const browsed = await olga.session.browse("ns=1;s=Alarms");
    assert.ok(browsed.references.some((r) => r.nodeId.toString() === CONDITION), JSON.stringify(browsed.references.map((r) => r.browseName.name)));
    const type = await olga.session.browse({ nodeId: CONDITION, referenceTypeId: "HasTypeDefinition", browseDirection: 0 });
    assert.equal(type.references[0].nodeId.toString(), "ns=0;i=2915", "AlarmConditionType");
});

test("the raise on OUT_A comes as an event: active, unacknowledged, its severity and message", async () => {
    assert.equal(events.filter((e) => e.ConditionName === ALARM && e["ActiveState.Id"] === true).length, 0, "held FALSE: not raised");
    plc.command("force OUT_A TRUE");
    const raised = await waitFor(ofAlarm((e) => e["ActiveState.Id"] === true && e["AckedState.Id"] === false), 30, "the raise");
    assert.equal(raised.Severity, 700, "plc-host's severity \"high\"");
    assert.match(raised.Message.text, /^OUT_A is TRUE/);
    assert.equal(raised.Retain, true);
    assert.equal(raised.ConditionId.toString(), CONDITION);
});

test("a viewer may not acknowledge; a wrong event id is refused; an operator's acknowledge is plc-host's ack", async () => {
    const raised = [...events].reverse().find((e) => e.ConditionName === ALARM && e["AckedState.Id"] === false);
    const vic = await clients.session(plc.endpoint, user("vic", people.vic[1]));
    try {
        // Refused for the right first: the same answer for a current event id and one that is none.
        assert.equal((await acknowledge(vic.session, raised.EventId, "not mine")).statusCode, StatusCodes.BadUserAccessDenied);
        assert.equal((await acknowledge(vic.session, Buffer.from("no such event"), "x")).statusCode, StatusCodes.BadUserAccessDenied);
    } finally {
        await vic.close();
    }
    // plc-host refused the viewer and recorded it, as for every front end.
    const refusals = audit("--user", "vic").filter((r) => r.who === "opcua vic" && /ack/.test(r.action));
    assert.ok(refusals.some((r) => r.variable === ALARM && /^refused: role viewer/.test(r.result)), JSON.stringify(refusals));
    assert.equal((await acknowledge(olga.session, Buffer.from("no such event"), "x")).statusCode, StatusCodes.BadEventIdUnknown);
    const from = events.length;
    assert.equal((await acknowledge(olga.session, raised.EventId, "seen it")).statusCode, StatusCodes.Good);
    await waitFor(() => events.slice(from).find((e) => e.ConditionName === ALARM && e["AckedState.Id"] === true), 30,
        "the acknowledged event");
    // plc-host acknowledged it, as olga, and recorded it so.
    const acks = audit("--user", "olga").filter((r) => r.who === "opcua olga" && /ack/.test(r.action));
    assert.ok(acks.some((r) => r.variable === ALARM && r.result === "ok"), JSON.stringify(acks));
    const at = plc.lines.length;
    plc.command("alarms");
    await waitFor(() => plc.lines.slice(at).some((l) => l.startsWith(ALARM) && /acknowledged by opcua olga/.test(l)), 30,
        "plc-host's alarm list with olga's acknowledgement");
    // Twice is refused: nothing left to acknowledge on that event.
    assert.notEqual((await acknowledge(olga.session, raised.EventId, "again")).statusCode, StatusCodes.Good);
});
