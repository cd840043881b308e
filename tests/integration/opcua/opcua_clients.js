// opcua_clients.js - node-opcua's own client, as the tests use it: one
// client PKI per test run, sessions by user name or anonymous.
"use strict";

const path = require("node:path");
const {
    OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy, UserTokenType,
} = require("node-opcua");

class Clients {
    constructor(workdir) {
        this.pki = path.join(workdir, "client-pki");
        this.manager = new OPCUACertificateManager({ rootFolder: this.pki, automaticallyAcceptUnknownCertificate: true });
    }

    // A connected client; throws when the server refuses the channel.
    async connect(endpoint, { mode = MessageSecurityMode.SignAndEncrypt, policy = SecurityPolicy.Basic256Sha256 } = {}) {
        const client = OPCUAClient.create({
            applicationName: "plc-opcua-test", applicationUri: "urn:plc-opcua-test:client",
            securityMode: mode, securityPolicy: policy, endpointMustExist: false,
            clientCertificateManager: this.manager,
            connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
            requestedSessionTimeout: 60000, keepSessionAlive: false,
        });
        try {
            await client.connect(endpoint);
        } catch (e) {
            await client.disconnect().catch(() => {});
            throw e;
        }
        this.certificateFile = client.certificateFile;
        return client;
    }

    // A client and a session: { client, session, close() }.
    async session(endpoint, identity, options) {
        const client = await this.connect(endpoint, options);
        try {
            const session = await client.createSession(identity);
            return { client, session, close: async () => { await session.close().catch(() => {}); await client.disconnect(); } };
        } catch (e) {
            await client.disconnect().catch(() => {});
            throw e;
        }
    }
}

const user = (userName, password) => ({ type: UserTokenType.UserName, userName, password });
const anonymous = { type: UserTokenType.Anonymous };

module.exports = { Clients, user, anonymous };
