// users.js - who may log in: one user from the configuration, its password
// kept as a salted scrypt hash (or read from a file that holds it, such as a
// systemd credential). Passwords are never logged or echoed.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };

// "scrypt$16384$8$1$SALT$HASH" (base64), from a password.
function hashPassword(password) {
    const salt = crypto.randomBytes(16);
    const hash = crypto.scryptSync(password, salt, SCRYPT.keylen, { N: SCRYPT.N, r: SCRYPT.r, p: SCRYPT.p });
    return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString("base64")}$${hash.toString("base64")}`;
}

// Parsed hash, or a text saying what is wrong with it.
function parseHash(text) {
    const parts = String(text).trim().split("$");
    if (parts.length !== 6 || parts[0] !== "scrypt") return { error: "expected scrypt$N$r$p$SALT$HASH (plc-opcua hash-password)" };
    const [N, r, p] = parts.slice(1, 4).map(Number);
    if (![N, r, p].every(Number.isInteger) || N < 1024 || N > 1048576 || (N & (N - 1)) !== 0 || r < 1 || r > 32 || p < 1 || p > 16)
        return { error: "scrypt parameters out of range" };
    const salt = Buffer.from(parts[4], "base64"), hash = Buffer.from(parts[5], "base64");
    if (salt.length < 8 || hash.length < 16) return { error: "salt or hash too short" };
    return { N, r, p, salt, hash };
}

class Users {
    // settings: { user, passwordHash, passwordFile }; throws with a message on a bad setting.
    constructor(settings) {
        this.user = settings.user || "";
        this.hash = null;
        this.password = null;
        if (settings.passwordHash) {
            const h = parseHash(settings.passwordHash);
            if (h.error) throw new Error(`password hash: ${h.error}`);
            this.hash = h;
        } else if (settings.passwordFile) {
            const text = fs.readFileSync(settings.passwordFile, "utf8").replace(/\r?\n$/, "");
            if (!text) throw new Error(`password file ${settings.passwordFile} is empty`);
            this.password = Buffer.from(text, "utf8");
        }
        if (this.user && !this.hash && !this.password) throw new Error("user set without a password hash or password file");
        if (this.user && !/^[A-Za-z0-9._@-]{1,64}$/.test(this.user))
            throw new Error("user name: 1 to 64 of A-Z a-z 0-9 . _ @ -");
    }

    get any() { return !!this.user; }

    // True when name and password are the configured ones. Constant time in
    // the password; the scrypt work is done for a wrong name too.
    async valid(name, password) {
        if (!this.user || typeof name !== "string" || typeof password !== "string" || password.length > 1024) return false;
        const nameOk = name === this.user;
        let passOk;
        if (this.hash) {
            const h = this.hash;
            const got = await new Promise((resolve) =>
                crypto.scrypt(password, h.salt, h.hash.length, { N: h.N, r: h.r, p: h.p, maxmem: 256 * h.N * h.r + 1048576 },
                    (err, key) => resolve(err ? null : key)));
            passOk = got !== null && crypto.timingSafeEqual(got, h.hash);
        } else {
            const a = crypto.createHash("sha256").update(password, "utf8").digest();
            const b = crypto.createHash("sha256").update(this.password).digest();
            passOk = crypto.timingSafeEqual(a, b);
        }
        return nameOk && passOk;
    }
}

module.exports = { Users, hashPassword, parseHash };
