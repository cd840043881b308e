#!/usr/bin/env node
// plc-opcua - the PLC's variables as an OPC UA server, fed by plc-host.
//
//   plc-opcua [serve] [--listen [ADDR:]PORT] ...   serve (plc-host --opcua starts it so)
//   plc-opcua list                                 client certificates: trusted and refused
//   plc-opcua trust FILE                           trust a client's certificate
//   plc-opcua reject FILE                          refuse it again
//   plc-opcua hash-password                        a password (read from stdin) as [opcua] password_hash
// docs/opcua.md describes it all.
"use strict";

const fs = require("node:fs");

const usage = `usage: plc-opcua [serve] [--listen [ADDR:]PORT] [--feed URL] [--feed-token-file FILE]
                 [--workdir DIR] [--hostname NAME] [--user NAME] [--password-hash HASH | --password-file FILE]
                 [--allow-anonymous] [--security-none] [--max-sessions N]
       plc-opcua list | trust FILE | reject FILE [--workdir DIR]
       plc-opcua hash-password   (reads the password from stdin)
The environment of plc-host's child (PLC_OPCUA_...) gives the same settings (docs/opcua.md).
`;

function say(line) { process.stdout.write(line + "\n"); }
function fail(line, code = 1) {
    process.stderr.write(`plc-opcua: ${line}\n`);
    process.exit(code);
}

async function main(argv) {
    let command = "serve";
    if (argv.length && !argv[0].startsWith("-")) command = argv.shift();
    if (command === "--help" || argv.includes("--help")) return say(usage.trimEnd());
    const settings = require("./lib/settings");
    if (command === "hash-password") {
        const password = fs.readFileSync(0, "utf8").replace(/\r?\n$/, "");
        if (!password) fail("no password on stdin");
        return say(require("./lib/users").hashPassword(password));
    }
    if (["list", "trust", "reject"].includes(command)) {
        const file = command === "list" ? null : argv.shift();
        if (command !== "list" && !file) fail(`${command} needs a certificate FILE (plc-opcua list shows the refused ones)`, 2);
        const s = settings.read(argv);
        const certificates = require("./lib/certificates");
        if (command === "trust" || command === "reject") {
            if (!fs.existsSync(file)) fail(`no such file: ${file}`);
            await certificates[command](s.pki, file);
            say(`${command === "trust" ? "trusted" : "refused"}: ${file}`);
            return;
        }
        const files = certificates.certificateFiles(s.pki);
        for (const f of files.trusted) say(`trusted  ${f}`);
        for (const f of files.rejected) say(`refused  ${f}`);
        if (!files.trusted.length && !files.rejected.length) say(`no client certificates in ${s.pki}`);
        return;
    }
    if (command !== "serve") fail(`unknown command '${command}'\n${usage}`, 2);

    let s;
    try {
        s = settings.read(argv);
    } catch (e) {
        fail(e.message, 2);
    }
    const { Gateway } = require("./lib/gateway");
    let gateway;
    try {
        gateway = new Gateway(s, say);
    } catch (e) {
        fail(e.message, 2);
    }
    let stopping = false;
    const stop = async (why) => {
        if (stopping) return;
        stopping = true;
        say(`opcua: stopping (${why})`);
        const force = setTimeout(() => process.exit(0), 3000);
        try { await gateway.stop(); } catch { /* stopping anyway */ }
        clearTimeout(force);
        process.exit(0);
    };
    process.on("SIGTERM", () => stop("SIGTERM"));
    process.on("SIGINT", () => stop("SIGINT"));
    // plc-host's end closes our stdin when it runs us: go with it.
    if (process.env.PLC_OPCUA_PARENT_PIPE === "1") {
        process.stdin.on("end", () => stop("plc-host went away"));
        process.stdin.on("error", () => stop("plc-host went away"));
        process.stdin.resume();
    }
    // A fault in the gateway must not pass silently or leave it half alive:
    // it exits, and plc-host starts it again.
    process.on("uncaughtException", (e) => {
        process.stderr.write(`plc-opcua: internal error: ${e && e.stack || e}\n`);
        process.exit(70);
    });
    try {
        await gateway.start();
    } catch (e) {
        fail(e.message);
    }
}

main(process.argv.slice(2));
