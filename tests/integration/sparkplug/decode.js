// An independent reading of plc-host's Sparkplug B payloads, for the tests
// only: Eclipse Tahu's decoder from npm (sparkplug-payload, pinned in
// package-lock.json).
//
//   node decode.js decode WATCH.jsonl   one JSON line per spBv1.0 message of a
//                                       watcher's file: {"t", "topic", "payload"}
//   node decode.js encode JSON OUT      the payload JSON ({"metrics": [...]}) encoded into OUT
const fs = require("fs");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

// Longs as plain numbers (our values fit 53 bits).
function plain(key, value) {
    if (value && typeof value === "object" && "low" in value && "high" in value && "unsigned" in value)
        return value.high * 4294967296 + (value.low >>> 0);
    return value;
}

const [mode, a, b] = process.argv.slice(2);
if (mode === "decode") {
    for (const line of fs.readFileSync(a, "utf8").split("\n")) {
        if (!line) continue;
        const m = JSON.parse(line);
        if (!m.topic || !m.topic.startsWith("spBv1.0/")) continue;
        const payload = sparkplug.decodePayload(Buffer.from(m.hex, "hex"));
        process.stdout.write(JSON.stringify({t: m.t, topic: m.topic, payload: payload}, plain) + "\n");
    }
} else if (mode === "encode") {
    fs.writeFileSync(b, sparkplug.encodePayload(JSON.parse(a)));
} else {
    process.stderr.write("usage: decode.js decode FILE | encode JSON OUT\n");
    process.exit(2);
}
