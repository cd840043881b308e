// address_space.js - the PLC as an OPC UA address space, kept up to date
// from the feed.
//
//   Objects/PLC_VELDRA                 the program
//     FLIP, OUT_A, ...                 its own rows      ns=1;s=FLIP
//     TOF1/                            a folder per block instance
//       PT, Q, ...                     ns=1;s=TOF1.PT
//         Forced (property)            from the stream's forced list
//         Force(value), Release()      methods
//   Objects/PLC                        Running, Cycles, Overruns, ExecutionTime,
//                                      RetainRestored, RetainLastSave; ReleaseAll();
//                                      FeedSamples, FeedTicksMissed: what the
//                                      gateway took from plc-host's stream
//
// Value status: Good while plc-host is reached and the PLC runs,
// UncertainLastUsableValue while it is stopped, BadNoCommunication while
// plc-host cannot be reached (the values keep their last value and time).
"use strict";

const {
    DataType, Variant, StatusCodes, standardUnits, makeAccessLevelFlag,
} = require("node-opcua");
const { types, fromNumber, toLiteral } = require("./values");

const NS_URI = "urn:plc-veldra:plc";

function describe(row) {
    const where = row.block ? `variable ${row.name.slice(row.block.length + 1)} of block instance ${row.block}` : "program variable";
    return `${row.type} ${where}, row ${row.index}${row.retained ? ", retained" : ""}`;
}

class PlcAddressSpace {
    // actions: { write(row, literal, user), force(row, literal, user), release(row, user), releaseAll(user) }
    // each resolving to { status: StatusCode, text }. identity(context) -> { user, readOnly }.
    constructor(addressSpace, actions, identity) {
        this.space = addressSpace;
        this.ns = addressSpace.getOwnNamespace();
        this.actions = actions;
        this.identity = identity;
        this.rows = [];       // index -> { row, node, forcedNode, value, tick, time }
        this.reachable = false;
        this.running = false;
        this.forced = new Set();
        this.status = {};
        this.feedFigures = { samples: 0, ticksMissed: 0, streamDropped: 0, lastTick: null };
    }

    // Builds every node from the first snapshot's row list.
    build(vars) {
        const ns = this.ns;
        const objects = this.space.rootFolder.objects;
        const program = ns.addFolder(objects, { browseName: "PLC_VELDRA", nodeId: "s=PLC_VELDRA",
            description: "The PLC program's variables, one node per row" });
        const folders = new Map();
        for (const row of vars) {
            let parent = program;
            if (row.block) {
                parent = folders.get(row.block);
                if (!parent) {
                    parent = ns.addFolder(program, { browseName: row.block, nodeId: `s=${row.block}`,
                        description: `Block instance ${row.block}` });
                    folders.set(row.block, parent);
                }
            }
            this.addRow(parent, row);
        }
        this.addPlcObject(objects);
    }

    addRow(parent, row) {
        const ns = this.ns;
        const t = types[row.type];
        const short = row.block ? row.name.slice(row.block.length + 1) : row.name;
        const options = {
            organizedBy: parent, browseName: short, nodeId: `s=${row.name}`, description: describe(row),
            dataType: row.type === "TIME" ? "Duration" : t.dataType,
            accessLevel: makeAccessLevelFlag("CurrentRead | CurrentWrite"),
            userAccessLevel: makeAccessLevelFlag("CurrentRead | CurrentWrite"),
            minimumSamplingInterval: 20,  // the PLC's cycle
        };
        let node;
        if (row.type === "TIME") {
            // An analog item for the unit: Duration in milliseconds.
            node = ns.addAnalogDataItem({ ...options, engineeringUnitsRange: { low: -2147483647999, high: 2147483647999 },
                engineeringUnits: standardUnits.millisecond });
        } else {
            node = ns.addVariable(options);
        }
        const entry = { row, node, value: null };
        entry.forcedNode = ns.addVariable({ propertyOf: node, browseName: "Forced", dataType: DataType.Boolean,
            description: "TRUE while the row is forced", minimumSamplingInterval: 20 });
        entry.forcedNode.setValueFromSource(new Variant({ dataType: DataType.Boolean, value: false }), StatusCodes.BadNoCommunication);
        this.rows[row.index] = entry;

        // Writes take the path of the PLC, never the node's own store.
        node.writeValue = (context, dataValue, ...rest) => {
            const callback = rest[rest.length - 1];
            const indexRange = rest.length > 1 ? rest[0] : null;
            if (indexRange && typeof indexRange === "object" && typeof indexRange.isEmpty === "function" && !indexRange.isEmpty())
                return callback(null, StatusCodes.BadIndexRangeInvalid);
            this.write(entry, context, dataValue).then((r) => {
                if (r.text) this.lastTexts.set(dataValue, r.text);
                callback(null, r.status);
            }, () => callback(null, StatusCodes.BadInternalError));
        };
        node.setValueFromSource(new Variant({ dataType: DataType.Null }), StatusCodes.BadNoCommunication);

        const inType = row.type === "TIME" ? DataType.Double : t.dataType;
        const force = ns.addMethod(node, { browseName: "Force", nodeId: `s=${row.name}.Force`,
            description: `Forces ${row.name}: the program's writes are ignored until Release`,
            inputArguments: [{ name: "value", dataType: row.type === "TIME" ? "Duration" : inType,
                description: { text: `the value to hold (${t.name})` } }],
            outputArguments: [] });
        force.bindMethod(async (inputs, context) => this.call(context, () => {
            const checked = toLiteral(row.type, inputs[0]);
            if (checked.status) return checked;
            return this.actions.force(row, checked.literal, this.identity(context).user);
        }));
        const release = ns.addMethod(node, { browseName: "Release", nodeId: `s=${row.name}.Release`,
            description: `Releases the force of ${row.name}`, inputArguments: [], outputArguments: [] });
        // The Call service takes an Object as the method's owner: the row's
        // folder holds its two methods as well (objectId = the folder).
        for (const m of [force, release]) parent.addReference({ referenceType: "HasComponent", nodeId: m.nodeId });
        release.bindMethod(async (inputs, context) =>
            this.call(context, () => this.actions.release(row, this.identity(context).user)));
    }

    addPlcObject(objects) {
        const ns = this.ns;
        const plc = ns.addObject({ organizedBy: objects, browseName: "PLC", nodeId: "s=PLC",
            description: "The PLC's state, from plc-host's status" });
        const add = (name, dataType, description, extra = {}) => {
            const node = ns.addVariable({ componentOf: plc, browseName: name, nodeId: `s=PLC.${name}`, dataType,
                description, minimumSamplingInterval: 100, ...extra });
            node.setValueFromSource(new Variant({ dataType: DataType.Null }), StatusCodes.BadNoCommunication);
            return node;
        };
        this.plc = {
            Running: add("Running", DataType.Boolean, "TRUE while the PLC runs its cycles"),
            Cycles: add("Cycles", DataType.UInt32, "Cycles run since the PLC started"),
            Overruns: add("Overruns", DataType.UInt32, "Cycles that overran their period"),
            ExecutionTime: add("ExecutionTime", "Duration", "The last cycle's execution time, ms"),
            RetainRestored: add("RetainRestored", DataType.String, "The retain file the start restored from: main, backup or none"),
            RetainLastSave: add("RetainLastSave", DataType.DateTime, "When the main retain file was last written"),
        };
        // Read live: the feed's own counts, so a client (and the benchmark)
        // can tell whether the gateway missed any of plc-host's samples.
        const live = (name, description, get) => ns.addVariable({ componentOf: plc, browseName: name,
            nodeId: `s=PLC.${name}`, dataType: DataType.UInt32, description, minimumSamplingInterval: 100,
            value: { get: () => new Variant({ dataType: DataType.UInt32, value: Math.min(get(), 0xffffffff) }) } });
        live("FeedSamples", "Samples of plc-host's stream the gateway applied since it started", () => this.feedFigures.samples);
        live("FeedTicksMissed", "PLC ticks between two applied samples that no sample came for (plc-host's own misses included)",
            () => this.feedFigures.ticksMissed);
        live("FeedLastTick", "The PLC tick of the last sample applied", () => this.feedFigures.lastTick ?? 0);
        const releaseAll = ns.addMethod(plc, { browseName: "ReleaseAll", nodeId: "s=PLC.ReleaseAll",
            description: "Releases every force", inputArguments: [], outputArguments: [] });
        releaseAll.bindMethod(async (inputs, context) =>
            this.call(context, () => this.actions.releaseAll(this.identity(context).user)));
    }

    // A method call: refused for a read-only session, else the action's status.
    async call(context, action) {
        const who = this.identity(context);
        if (who.readOnly) return { statusCode: StatusCodes.BadUserAccessDenied };
        const r = await action();
        if (r.text && r.status !== StatusCodes.Good) this.onRefused?.(r.text);
        return { statusCode: r.status };
    }

    async write(entry, context, dataValue) {
        const who = this.identity(context);
        if (who.readOnly) return { status: StatusCodes.BadUserAccessDenied, text: "this session may only read" };
        const checked = toLiteral(entry.row.type, dataValue && dataValue.value);
        if (checked.status) return checked;
        return this.actions.write(entry.row, checked.literal, who.user);
    }

    // ---- from the feed ------------------------------------------------------

    quality() {
        if (!this.reachable) return StatusCodes.BadNoCommunication;
        return this.running ? StatusCodes.Good : StatusCodes.UncertainLastUsableValue;
    }

    setRow(entry, number, time) {
        const t = types[entry.row.type];
        const value = fromNumber(entry.row.type, number);
        const status = value === null ? StatusCodes.UncertainInitialValue : this.quality();
        const variant = value === null ? new Variant({ dataType: DataType.Null })
            : new Variant({ dataType: t.dataType, value });
        entry.value = value;
        entry.node.setValueFromSource(variant, status, time);
    }

    // Every row's status again, keeping value and source time.
    restamp() {
        const status = this.quality();
        const now = new Date();
        for (const entry of this.rows) {
            if (!entry) continue;
            const old = entry.node.readValue();
            const initial = entry.value === null || entry.value === undefined;
            entry.node.setValueFromSource(old.value, initial && this.reachable ? StatusCodes.UncertainInitialValue : status,
                old.sourceTimestamp || now);
            entry.forcedNode.setValueFromSource(new Variant({ dataType: DataType.Boolean, value: this.forced.has(entry.row.index) }),
                this.reachable ? StatusCodes.Good : StatusCodes.BadNoCommunication, now);
        }
        for (const node of Object.values(this.plc || {})) {
            const dv = node.readValue();
            node.setValueFromSource(dv.value, this.reachable ? StatusCodes.Good : StatusCodes.BadNoCommunication, dv.sourceTimestamp || now);
        }
    }

    snapshot(body) {
        if (!this.rows.length) this.build(body.vars);
        this.feedFigures.lastTick = body.tick;  // samples up to the snapshot's tick are skipped
        const now = new Date();
        this.reachable = true;
        this.forced = new Set(body.vars.filter((v) => v.forced).map((v) => v.index));
        for (const v of body.vars) {
            const entry = this.rows[v.index];
            if (entry) this.setRow(entry, v.number, now);
        }
        this.restamp();
    }

    sample(body) {
        // The sample's arrival is its tick's time: plc-host sends each the cycle it is taken.
        const now = new Date();
        const f = this.feedFigures;
        f.samples += 1;
        if (f.lastTick !== null && body.tick > f.lastTick + 1) f.ticksMissed += body.tick - f.lastTick - 1;
        if (f.lastTick === null || body.tick > f.lastTick) f.lastTick = body.tick;
        for (const change of body.changes || []) {
            const entry = this.rows[change[0]];
            if (entry) this.setRow(entry, change[2], now);
        }
        if (Array.isArray(body.forced)) {
            const next = new Set(body.forced);
            for (const entry of this.rows) {
                if (!entry) continue;
                const was = this.forced.has(entry.row.index), is = next.has(entry.row.index);
                if (was !== is) entry.forcedNode.setValueFromSource(new Variant({ dataType: DataType.Boolean, value: is }), StatusCodes.Good, now);
            }
            this.forced = next;
        }
    }

    statusEvent(body) {
        const running = body.state === "running";
        const changed = running !== this.running;
        this.running = running;
        this.status = body;
        if (changed) this.restamp();
        if (!this.plc) return;
        const now = new Date();
        const set = (node, dataType, value) =>
            node.setValueFromSource(value === null || value === undefined ? new Variant({ dataType: DataType.Null })
                : new Variant({ dataType, value }), StatusCodes.Good, now);
        const cycles = body.cycles || {};
        set(this.plc.Running, DataType.Boolean, running);
        set(this.plc.Cycles, DataType.UInt32, Math.min(cycles.count ?? 0, 0xffffffff));
        set(this.plc.Overruns, DataType.UInt32, Math.min(cycles.overruns ?? 0, 0xffffffff));
        set(this.plc.ExecutionTime, DataType.Double, (cycles.execution_ns?.last ?? 0) / 1e6);
        set(this.plc.RetainRestored, DataType.String, body.retain?.restored ?? null);
        set(this.plc.RetainLastSave, DataType.DateTime, body.retain?.last_save ? new Date(body.retain.last_save) : null);
    }

    lost() {
        this.reachable = false;
        this.restamp();
    }
}
PlcAddressSpace.prototype.lastTexts = new WeakMap();

module.exports = { PlcAddressSpace, NS_URI };
