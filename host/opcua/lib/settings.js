// settings.js - plc-opcua's settings: from its command line, else from the
// environment plc-host gives its child (PLC_OPCUA_...). Secrets (the feed's
// token, a password) never come from the command line, where any user of
// the machine could read them: the token from PLC_OPCUA_FEED_TOKEN or a
// file, a password only as a hash or from a file.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const flags = {
    "--listen": "listen", "--feed": "feed", "--feed-token-file": "feedTokenFile", "--workdir": "workdir",
    "--hostname": "hostname", "--user": "user", "--password-hash": "passwordHash", "--password-file": "passwordFile",
    "--allow-anonymous": "allowAnonymous", "--security-none": "securityNone", "--max-sessions": "maxSessions",
};
const env = {
    listen: "PLC_OPCUA_LISTEN", feed: "PLC_OPCUA_FEED", feedToken: "PLC_OPCUA_FEED_TOKEN",
    feedTokenFile: "PLC_OPCUA_FEED_TOKEN_FILE", workdir: "PLC_OPCUA_WORKDIR", hostname: "PLC_OPCUA_HOSTNAME",
    user: "PLC_OPCUA_USER", passwordHash: "PLC_OPCUA_PASSWORD_HASH", passwordFile: "PLC_OPCUA_PASSWORD_FILE",
    allowAnonymous: "PLC_OPCUA_ALLOW_ANONYMOUS", securityNone: "PLC_OPCUA_SECURITY_NONE", maxSessions: "PLC_OPCUA_MAX_SESSIONS",
};
const booleans = new Set(["allowAnonymous", "securityNone"]);

// "[ADDR:]PORT" -> { host, port }; IPv6 in brackets.
function parseListen(text) {
    const m = /^(?:(\[[0-9a-fA-F:.]+\]|[^:\[\]]+):)?(\d{1,5})$/.exec(String(text));
    if (!m || Number(m[2]) > 65535) throw new Error(`bad listen address '${text}': expected [ADDR:]PORT`);
    return { host: (m[1] || "127.0.0.1").replace(/^\[|\]$/g, ""), port: Number(m[2]) };
}

function read(argv) {
    const s = {};
    for (const [key, name] of Object.entries(env)) {
        const v = process.env[name];
        if (v !== undefined && v !== "") s[key] = booleans.has(key) ? v === "1" || v === "true" : v;
    }
    for (let i = 0; i < argv.length; ++i) {
        const key = flags[argv[i]];
        if (!key) throw new Error(`unknown argument '${argv[i]}' (plc-opcua --help)`);
        if (booleans.has(key)) s[key] = true;
        else if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
        else s[key] = argv[++i];
    }
    s.listen = parseListen(s.listen || "4840");
    s.workdir = path.resolve(s.workdir || ".");
    s.pki = path.join(s.workdir, "opcua-pki");
    s.maxSessions = s.maxSessions ? Number(s.maxSessions) : 64;
    if (!Number.isInteger(s.maxSessions) || s.maxSessions < 1 || s.maxSessions > 500)
        throw new Error("--max-sessions: expected 1 to 500");
    if (s.feedTokenFile && !s.feedToken) s.feedToken = fs.readFileSync(s.feedTokenFile, "utf8").trim();
    return s;
}

module.exports = { read, parseListen };
