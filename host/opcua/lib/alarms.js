// alarms.js - plc-host's alarms as OPC UA alarm conditions.
//
//   Objects/Alarms                   an event source of the Server object
//     OUT_A_ON (AlarmConditionType)  ns=1;s=Alarms.OUT_A_ON, one per [[alarm]]
//
// plc-host decides every state: the conditions are built from /api/alarms
// (at each snapshot of the feed) and follow the stream's "alarm" events
// (raised, cleared, acknowledged, ...): ActiveState, AckedState, Retain,
// Severity (plc-host's 1-1000, as OPC UA's) and Message, each change raised
// as an event to subscribed clients. A client's Acknowledge is plc-host's
// `ack NAME` under the session's user (its role decides, the audit trail
// records it as "opcua USER"); only once plc-host did it does AckedState
// turn TRUE. Shelving stays plc-host's (the page, the terminal, MQTT).
"use strict";

const { DataType, NodeId, StatusCodes, LocalizedText } = require("node-opcua");

// plc-host's state -> [active, acked]
const STATES = {
    "normal": [false, true],
    "active-unacknowledged": [true, false],
    "active-acknowledged": [true, true],
    "cleared-unacknowledged": [false, false],
};
const NAME = /^[A-Za-z0-9_.-]{1,64}$/;  // what a node id and a browse name take as they are
const MAX_ALARMS = 1000;

class PlcAlarms {
    // actions.ack(name, user), actions.mayAck(user) -> { status, text };
    // identity(context) -> { user, readOnly }.
    constructor(addressSpace, ns, actions, identity, log) {
        this.space = addressSpace;
        this.ns = ns;
        this.actions = actions;
        this.identity = identity;
        this.log = log;
        this.byName = new Map();   // name -> condition node
        this.byNode = new Map();   // condition node id text -> name
        const server = addressSpace.rootFolder.objects.server;
        this.folder = ns.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "Alarms", nodeId: "s=Alarms",
            description: "plc-host's alarms ([[alarm]] in its configuration)", eventNotifier: 1,
            eventSourceOf: server });  // the conditions' source: their events reach the Server object
        this.installAcknowledge();
    }

    // Acknowledge is bound once on its type (node-opcua calls it with the
    // condition as the object): every condition here is one of plc-host's.
    installAcknowledge() {
        const type = this.space.findEventType("AcknowledgeableConditionType");
        const run = (inputs, context) => this.acknowledge(inputs, context);
        type.acknowledge.bindMethod(run);
        this.boundTo = new Set([type.acknowledge.nodeId.toString()]);
    }

    async acknowledge(inputs, context) {
        const condition = context && context.object;
        const name = condition && this.byNode.get(condition.nodeId.toString());
        if (!name) return { statusCode: StatusCodes.BadNodeIdInvalid };
        if (!Array.isArray(inputs) || inputs.length !== 2 || inputs[0].dataType !== DataType.ByteString ||
            !(inputs[0].value === null || Buffer.isBuffer(inputs[0].value)) || inputs[1].dataType !== DataType.LocalizedText)
            return { statusCode: StatusCodes.BadInvalidArgument };
        const who = this.identity(context);
        if (who.readOnly) return { statusCode: StatusCodes.BadUserAccessDenied };
        // The right before the event id: a user who may not acknowledge gets
        // the same answer whichever event it names, so the answer never
        // depends on whether the alarm has moved on meanwhile.
        const may = await this.actions.mayAck(who.user);
        if (may.status !== StatusCodes.Good) {
            // Still asked of plc-host, which refuses it and records who was
            // refused, as it does for every front end; its answer holds.
            const r = await this.actions.ack(name, who.user);
            if (r.status === StatusCodes.Good) {
                this.apply(name, { acked: true, who: who.user });
                return { statusCode: StatusCodes.Good };
            }
            if (may.text) this.log(`opcua: acknowledge of ${name} by ${who.user} refused: ${may.text}`);
            return { statusCode: may.status };
        }
        const branch = condition.findBranchForEventId(inputs[0].value);
        if (!branch) return { statusCode: StatusCodes.BadEventIdUnknown };
        if (branch.getAckedState()) return { statusCode: StatusCodes.BadConditionBranchAlreadyAcked };
        const r = await this.actions.ack(name, who.user);
        if (r.status !== StatusCodes.Good) {
            if (r.text) this.log(`opcua: acknowledge of ${name} refused: ${r.text}`);
            return { statusCode: r.status };
        }
        // plc-host did it: seen here at once (its stream's event follows and changes nothing more).
        this.apply(name, { acked: true, who: who.user });
        return { statusCode: StatusCodes.Good };
    }

    condition(name) {
        if (this.byName.has(name)) return this.byName.get(name);
        if (!NAME.test(name) || this.byName.size >= MAX_ALARMS) return null;
        const c = this.ns.instantiateAlarmCondition("AlarmConditionType", {
            browseName: name, nodeId: `s=Alarms.${name}`, componentOf: this.folder, conditionSource: this.folder,
            conditionName: name, inputNode: NodeId.nullNodeId, optionals: [],
        });
        c.setEnabledState(true);
        this.byName.set(name, c);
        this.byNode.set(c.nodeId.toString(), name);
        return c;
    }

    // /api/alarms' list: every alarm as it stands.
    sync(list) {
        if (!Array.isArray(list)) return;
        for (const a of list) {
            if (!a || typeof a.name !== "string" || !(a.state in STATES)) continue;
            this.apply(a.name, { state: a.state, severity: a.severity, message: a.message, time: a.since_ms, who: a.ack_user,
                quiet: true });
        }
    }

    // One of the stream's "alarm" events.
    transition(t) {
        if (!t || typeof t.name !== "string" || !(t.state in STATES)) return;
        this.apply(t.name, { state: t.state, severity: t.severity, message: t.message, time: t.time_ms, who: t.who });
    }

    // Sets the condition's states; raises an event when one changed (or, for
    // a transition, always: a client sees each of plc-host's).
    apply(name, { state, acked, severity, message, time, who, quiet = false }) {
        const c = this.condition(name);
        if (!c) return;
        const branch = c.currentBranch();
        let [active, isAcked] = state ? STATES[state] : [branch.getActiveState(), acked];
        if (acked !== undefined) isAcked = acked;
        const changed = branch.getActiveState() !== active || branch.getAckedState() !== isAcked;
        if (quiet && !changed && this.seen?.has(name)) return;
        (this.seen ??= new Set()).add(name);
        branch.setActiveState(active);
        branch.setAckedState(isAcked);
        if (isAcked && typeof who === "string" && who) branch.setClientUserId(who);
        const info = { retain: active || !isAcked };
        if (Number.isInteger(severity) && severity >= 1 && severity <= 1000) info.severity = severity;
        else info.severity = branch.getSeverity ? branch.getSeverity() : 500;
        if (typeof message === "string" && message) info.message = new LocalizedText({ text: message.slice(0, 1024) });
        if (Number.isFinite(time) && time > 0) info.time = new Date(time);
        c.raiseNewCondition(info);
    }
}

module.exports = { PlcAlarms };
