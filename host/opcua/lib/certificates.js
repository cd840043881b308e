// certificates.js - the gateway's PKI in WORKDIR/opcua-pki: its own
// certificate and key (made at first start, key 0600), the clients'
// certificates an engineer trusted, and those refused so far (kept in
// rejected/ until trusted). `plc-opcua list|trust|reject` work on it.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

async function manager(pki) {
    // node-opcua is loaded here, when a command needs the manager: loading it
    // takes seconds of CPU, which `plc-opcua list` (the folders read) goes without.
    const { OPCUACertificateManager } = require("node-opcua");
    fs.mkdirSync(pki, { recursive: true, mode: 0o700 });
    const cm = new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: false });
    await cm.initialize();
    return cm;
}

// The private key readable by its owner alone, however it was made.
function protectKey(pki) {
    for (const dir of ["own/private"]) {
        const d = path.join(pki, dir);
        if (!fs.existsSync(d)) continue;
        fs.chmodSync(d, 0o700);
        for (const f of fs.readdirSync(d)) fs.chmodSync(path.join(d, f), 0o600);
    }
}

function listFolder(folder) {
    if (!fs.existsSync(folder)) return [];
    return fs.readdirSync(folder).filter((f) => /\.(pem|der)$/.test(f)).map((f) => path.join(folder, f));
}

function certificateFiles(pki) {
    return {
        trusted: listFolder(path.join(pki, "trusted/certs")),
        rejected: listFolder(path.join(pki, "rejected")),
    };
}

function readCertificate(file) {
    const { readCertificate: read } = require("node-opcua-crypto");
    return read(file);  // PEM or DER -> DER
}

// Moves a client's certificate into `to` ("trusted" or "rejected"), and
// out of the other folder.
async function place(pki, file, to) {
    const cm = await manager(pki);
    const der = readCertificate(file);
    if (to === "trusted") await cm.trustCertificate(der);
    else await cm.rejectCertificate(der);
    const other = certificateFiles(pki)[to === "trusted" ? "rejected" : "trusted"];
    for (const f of other) if (readCertificate(f).equals(der)) fs.unlinkSync(f);
    await cm.dispose();
}

const trust = (pki, file) => place(pki, file, "trusted");
const reject = (pki, file) => place(pki, file, "rejected");

module.exports = { manager, protectKey, certificateFiles, trust, reject };
