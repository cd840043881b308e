// certificates.js - the gateway's PKI in WORKDIR/opcua-pki: its own
// certificate and key (made at first start, key 0600), the clients'
// certificates an engineer trusted, and those refused so far (kept in
// rejected/ until trusted). `plc-opcua list|trust|reject` work on it.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { OPCUACertificateManager } = require("node-opcua");

async function manager(pki) {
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

async function trust(pki, file) {
    const cm = await manager(pki);
    const der = readCertificate(file);
    await cm.trustCertificate(der);
    // The refused copy goes once it is trusted.
    for (const f of certificateFiles(pki).rejected)
        if (readCertificate(f).equals(der)) fs.unlinkSync(f);
    await cm.dispose();
}

async function reject(pki, file) {
    const cm = await manager(pki);
    const der = readCertificate(file);
    await cm.rejectCertificate(der);
    for (const f of certificateFiles(pki).trusted)
        if (readCertificate(f).equals(der)) fs.unlinkSync(f);
    await cm.dispose();
}

module.exports = { manager, protectKey, certificateFiles, trust, reject };
