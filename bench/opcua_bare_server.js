// opcua_bare_server.js - the bare library for opcua_latency.js: node-opcua
// serving 84 variables like the gateway's (NOW a Double of Date.now(), the
// rest toggled), from a 20 ms timer, security None, anonymous, the same limits.
"use strict";

const path = require("node:path");
const { OPCUAServer, Variant, DataType, StatusCodes, MonitoredItem, Subscription, OPCUACertificateManager } = require("node-opcua");

async function main() {
    const [port, workdir] = [Number(process.argv[2]), process.argv[3]];
    MonitoredItem.minimumSamplingInterval = 20;
    Subscription.minimumPublishingInterval = 50;
    const server = new OPCUAServer({ port, host: "127.0.0.1", allowAnonymous: true,
        serverCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(workdir, "bare-pki") }),
        maxConnectionsPerEndpoint: 64, serverCapabilities: { maxSessions: 64, maxSubscriptionsPerSession: 10 } });
    await server.initialize();
    const ns = server.engine.addressSpace.getOwnNamespace();
    const folder = ns.addFolder(server.engine.addressSpace.rootFolder.objects, { browseName: "PLC_VELDRA" });
    const now = ns.addVariable({ organizedBy: folder, browseName: "NOW", nodeId: "s=NOW", dataType: "Duration", minimumSamplingInterval: 20 });
    const others = [];
    for (let i = 0; i < 83; ++i)
        others.push(ns.addVariable({ organizedBy: folder, browseName: `V${i}`, nodeId: `s=V${i}`, dataType: DataType.Boolean, minimumSamplingInterval: 20 }));
    let flip = false;
    setInterval(() => {
        const t = new Date();
        now.setValueFromSource(new Variant({ dataType: DataType.Double, value: t.getTime() }), StatusCodes.Good, t);
        flip = !flip;
        others[0].setValueFromSource(new Variant({ dataType: DataType.Boolean, value: flip }), StatusCodes.Good, t);
    }, 20);
    await server.start();
    process.stdout.write("serving\n");
    process.on("SIGTERM", () => server.shutdown(100).then(() => process.exit(0)));
}
main();
