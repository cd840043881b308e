// gateway.js - the OPC UA server: node-opcua's, with the PLC's address
// space, fed by plc-host, with this PLC's security and limits.
"use strict";

const os = require("node:os");
const {
    OPCUAServer, MessageSecurityMode, SecurityPolicy, StatusCodes, Subscription, MonitoredItem,
    DiagnosticInfo, WriteResponse, WriteRequest, UserNameIdentityToken, nodesets,
} = require("node-opcua");
const { Feed } = require("./feed");
const { PlcAddressSpace, NS_URI } = require("./address_space");
const { PlcAlarms } = require("./alarms");
const { Users } = require("./users");
const certificates = require("./certificates");

// What this PLC serves: node-opcua's defaults (10 sessions, 100 ms sampling
// floor) are below a SCADA beside a historian; the publishing floor of 50 ms
// keeps one client from making the gateway encode a message per cycle.
const LIMITS = {
    minSamplingMs: 20,            // the PLC's cycle
    minPublishingMs: 50,
    subscriptionsPerSession: 10,
    monitoredItemsPerSubscription: 1000,
    queueSize: 100,               // per monitored item: memory per session stays bounded
    maxSubscriptions: 1000,
    maxMonitoredItems: 100000,
    maxRequestMessageSize: 1024 * 1024,
    maxStringLength: 4096,
};

// An HTTP answer of plc-host as an OPC UA status, keeping the core's text.
function statusOf(reply, okText) {
    const text = (reply.body && (reply.body.error || reply.body.message)) || okText || "";
    switch (reply.status) {
    case 200:
        // The write reached the PLC, but the program set the row again in
        // the same cycle: the value the client asked for did not hold.
        if (/but the program set it to/.test(text)) return { status: StatusCodes.BadInvalidState, text };
        return { status: StatusCodes.Good, text };
    case 0: return { status: StatusCodes.BadNoCommunication, text };
    case 400: return { status: StatusCodes.BadInvalidArgument, text };
    case 403: return { status: StatusCodes.BadUserAccessDenied, text };
    case 404: return { status: StatusCodes.BadNodeIdUnknown, text };
    case 409:
        if (/is forced/.test(text)) return { status: StatusCodes.BadLocked, text };
        if (/stopped/.test(text)) return { status: StatusCodes.BadOutOfService, text };
        return { status: StatusCodes.BadInvalidState, text };
    case 503: return { status: StatusCodes.BadResourceUnavailable, text };
    default: return { status: StatusCodes.BadInternalError, text };
    }
}

class Gateway {
    constructor(settings, log) {
        this.s = settings;
        this.log = log;
        this.users = new Users(settings);
    }

    identity(context) {
        const token = context && context.session && context.session.userIdentityToken;
        if (token instanceof UserNameIdentityToken && token.userName) return { user: token.userName, readOnly: false };
        return { user: "anonymous", readOnly: true };
    }

    // plc-host's users file decides (its roles then bound every change the
    // session makes); the configured [opcua] user only while plc-host has no
    // users file (the feed answers 404). A refused or locked-out name, or a
    // plc-host that cannot be asked, is no login.
    // `address`: the client's, so that plc-host slows failed logins down per
    // address as well as per name.
    async validUser(name, password, users, address) {
        if (typeof name !== "string" || typeof password !== "string" || password.length > 1024 ||
            !/^[A-Za-z0-9._@-]{1,64}$/.test(name)) return false;
        const body = { user: name, password };
        if (typeof address === "string" && address.length <= 64) body.address = address;
        const r = await this.feed.call("POST", "/api/feed/login", body, null);
        if (r.status === 200) return true;
        if (r.status === 404) return users.valid(name, password);
        if (r.status === 429) this.log(`opcua: login of ${name} refused: ${r.body.error || "locked out"}`);
        return false;
    }

    async start() {
        const s = this.s;
        if (!s.feed || !s.feedToken) throw new Error("no feed: plc-opcua is started by plc-host (--opcua), or given --feed URL and PLC_OPCUA_FEED_TOKEN");
        if (!this.users.any && !s.allowAnonymous)
            this.log("opcua: no [opcua] user and anonymous login off: only the users of plc-host's users file can log in");

        MonitoredItem.minimumSamplingInterval = LIMITS.minSamplingMs;
        Subscription.minimumPublishingInterval = LIMITS.minPublishingMs;

        const serverCertificateManager = await certificates.manager(s.pki);
        const hostname = s.hostname || os.hostname();
        const policies = [SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss];
        const modes = [MessageSecurityMode.SignAndEncrypt];
        if (s.securityNone) {
            policies.push(SecurityPolicy.None);
            modes.push(MessageSecurityMode.None);
        }
        const users = this.users;
        const gateway = this;
        this.server = new OPCUAServer({
            port: s.listen.port,
            host: s.listen.host,
            hostname,
            // The configured name for clients elsewhere; the listening address as
            // well, so that a client on this machine finds its endpoint too.
            // (both in the certificate made at first start).
            alternateHostname: [...new Set([s.hostname, ["0.0.0.0", "::"].includes(s.listen.host) ? null : s.listen.host]
                .filter(Boolean))],
            nodeset_filename: [nodesets.standard],
            serverCertificateManager,
            securityPolicies: policies,
            securityModes: modes,
            allowAnonymous: !!s.allowAnonymous,
            // node-opcua calls it with the session as `this`: its channel
            // says where the client is.
            userManager: {
                isValidUser: function isValidUser(name, password) {
                    const channel = this && this.channel;
                    return gateway.validUser(name, password, users, channel && channel.remoteAddress);
                },
            },
            maxConnectionsPerEndpoint: s.maxSessions,
            serverCapabilities: {
                maxSessions: s.maxSessions,
                maxSubscriptions: LIMITS.maxSubscriptions,
                maxSubscriptionsPerSession: LIMITS.subscriptionsPerSession,
                maxMonitoredItems: LIMITS.maxMonitoredItems,
                maxMonitoredItemsPerSubscription: LIMITS.monitoredItemsPerSubscription,
                maxMonitoredItemsQueueSize: LIMITS.queueSize,
                minSupportedSampleRate: LIMITS.minSamplingMs,
                maxStringLength: LIMITS.maxStringLength,
                maxArrayLength: 1000,
                maxByteStringLength: 65536,
            },
            transportSettings: { maxMessageSize: LIMITS.maxRequestMessageSize, maxChunkCount: 64 },
            buildInfo: { productName: "plc-opcua", manufacturerName: "PLC_Veldra", softwareVersion: "0.1.0" },
            serverInfo: { applicationUri: `urn:${hostname}:plc-opcua`, productUri: "urn:plc-veldra:plc-opcua",
                applicationName: { text: "plc-opcua", locale: "en" } },
        });
        await this.server.initialize();
        certificates.protectKey(s.pki);

        const addressSpace = this.server.engine.addressSpace;
        addressSpace.registerNamespace(NS_URI);
        this.feed = new Feed(s.feed, s.feedToken, this.log);
        const call = async (method, p, body, user, okText) => statusOf(await this.feed.call(method, p, body, user), okText);
        const name = (row) => encodeURIComponent(row.name);
        this.plc = new PlcAddressSpace(addressSpace, {
            write: (row, literal, user) => call("POST", `/api/vars/${name(row)}/write`, { value: literal }, user),
            force: (row, literal, user) => call("PUT", `/api/vars/${name(row)}/force`, { value: literal }, user),
            release: (row, user) => call("DELETE", `/api/vars/${name(row)}/force`, undefined, user),
            releaseAll: (user) => call("DELETE", "/api/forces", undefined, user),
        }, (context) => this.identity(context));
        this.alarms = new PlcAlarms(addressSpace, addressSpace.getOwnNamespace(), {
            ack: (alarm, user) => call("POST", `/api/alarms/${encodeURIComponent(alarm)}/ack`, {}, user),
            // Whether plc-host's users file lets `user` acknowledge (its session's "may").
            mayAck: async (user) => {
                const r = await this.feed.call("GET", "/api/session", undefined, user);
                if (r.status === 200 && !(r.body && r.body.may && r.body.may.ack === true))
                    return { status: StatusCodes.BadUserAccessDenied, text: `the role ${r.body && r.body.role} may not acknowledge` };
                return statusOf(r);
            },
        }, (context) => this.identity(context), this.log);
        this.feed.on("snapshot", (b) => {
            this.plc.snapshot(b);
            // The alarms as they stand (the stream then brings each transition).
            this.feed.call("GET", "/api/alarms", undefined, null).then((r) => {
                if (r.status === 200 && r.body && Array.isArray(r.body.alarms)) this.alarms.sync(r.body.alarms);
            });
        });
        this.feed.on("alarm", (t) => this.alarms.transition(t));
        // Samples of ticks up to the snapshot's may follow it: skipped.
        this.feed.on("sample", (b) => {
            if (this.plc.rows.length && b.tick > (this.plc.feedFigures.lastTick ?? -1)) this.plc.sample(b);
        });
        this.feed.on("status", (b) => this.plc.statusEvent(b));
        this.feed.on("lost", () => this.plc.rows.length && this.plc.lost());
        this.installWriteDiagnostics();

        // Until the first snapshot the address space is empty: wait for it
        // (bounded), so that a client never browses a PLC without rows.
        const ready = new Promise((resolve) => this.feed.once("snapshot", resolve));
        this.feed.start();
        await Promise.race([ready, new Promise((r) => setTimeout(r, 10000))]);
        if (!this.plc.rows.length) this.log("opcua: no snapshot from plc-host yet: serving an empty PLC_VELDRA until it comes");

        this.server.on("session_activated", () => {});
        await this.server.start();
        const urls = this.server.endpoints.flatMap((e) => e.endpointDescriptions().map((d) => d.endpointUrl));
        this.log(`opcua: serving ${[...new Set(urls)].join(" ")} (${this.users.any ? `user ${this.users.user}` : "no user"}` +
            `${s.allowAnonymous ? ", anonymous read-only" : ""}${s.securityNone ? ", security None allowed" : ""})`);
    }

    // The core's text of a refused write, into the write's diagnostic info
    // when the client asked for diagnostics (node-opcua leaves them empty).
    installWriteDiagnostics() {
        const pending = new Map();  // channel -> Map(requestHandle -> WriteRequest)
        this.server.on("request", (request, channel) => {
            if (!(request instanceof WriteRequest) || !request.requestHeader.returnDiagnostics) return;
            if (!pending.has(channel)) pending.set(channel, new Map());
            const byHandle = pending.get(channel);
            if (byHandle.size > 64) byHandle.clear();  // bounded whatever a client does
            byHandle.set(request.requestHeader.requestHandle, request);
        });
        this.server.on("closeChannel", (channel) => pending.delete(channel));
        this.server.on("response", (response, channel) => {
            if (!(response instanceof WriteResponse)) return;
            const byHandle = pending.get(channel);
            const request = byHandle && byHandle.get(response.responseHeader.requestHandle);
            if (!request) return;
            byHandle.delete(response.responseHeader.requestHandle);
            const texts = request.nodesToWrite.map((w) => this.plc.lastTexts.get(w.value));
            if (!texts.some(Boolean)) return;
            response.diagnosticInfos = texts.map((t, i) => (t && response.results[i] && response.results[i].isNotGood()
                ? new DiagnosticInfo({ additionalInfo: t.slice(0, 512) }) : new DiagnosticInfo({})));
        });
    }

    async stop() {
        if (this.plc) {
            const f = this.plc.feedFigures;
            this.log(`opcua: feed: ${f.samples} samples, ${f.ticksMissed} ticks missed`);
        }
        if (this.feed) this.feed.stop();
        if (this.server) await this.server.shutdown(500);
    }
}

module.exports = { Gateway, LIMITS, statusOf };
