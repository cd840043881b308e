// values.js - the PLC's three types as OPC UA sees them, and every value a
// client sends checked before it goes anywhere.
//
// A client's Variant is untrusted: its data type, its array shape and its
// value are each checked here, so that nothing but a well-formed IEC literal
// reaches plc-host, and nothing a client sends reaches node-opcua's encoder
// on its way back out.
"use strict";

const { DataType, VariantArrayType, StatusCodes } = require("node-opcua");

// TIME holds 32-bit seconds: the largest duration it can hold, in ms.
const TIME_LIMIT_MS = 2147483647999;

const types = {
    BOOL: { dataType: DataType.Boolean, name: "Boolean" },
    SINT: { dataType: DataType.SByte, name: "SByte" },
    TIME: { dataType: DataType.Double, name: "Duration" },  // Duration is a Double of milliseconds
};

// The stream's number of a row (BOOL 0/1, SINT, TIME in ms) as the node's value.
function fromNumber(type, number) {
    if (number === null || number === undefined) return null;
    if (type === "BOOL") return number !== 0;
    return number;
}

// A client's Variant as an IEC literal, or { status, text } when refused.
function toLiteral(type, variant) {
    const refuse = (status, text) => ({ status, text });
    if (!variant || typeof variant !== "object") return refuse(StatusCodes.BadTypeMismatch, "no value");
    if (variant.arrayType !== undefined && variant.arrayType !== VariantArrayType.Scalar)
        return refuse(StatusCodes.BadTypeMismatch, "an array where a scalar is expected");
    const v = variant.value;
    switch (type) {
    case "BOOL":
        if (variant.dataType !== DataType.Boolean || typeof v !== "boolean")
            return refuse(StatusCodes.BadTypeMismatch, "a BOOL takes a Boolean");
        return { literal: v ? "TRUE" : "FALSE" };
    case "SINT": {
        // Any integer type is taken if the number fits: clients often send Int32.
        const integer = [DataType.SByte, DataType.Byte, DataType.Int16, DataType.UInt16, DataType.Int32,
            DataType.UInt32, DataType.Int64, DataType.UInt64].includes(variant.dataType);
        if (!integer) return refuse(StatusCodes.BadTypeMismatch, "a SINT takes an integer");
        const n = Array.isArray(v) ? Number(BigInt.asIntN(64, (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0))) : v;
        if (typeof n !== "number" || !Number.isInteger(n)) return refuse(StatusCodes.BadTypeMismatch, "a SINT takes an integer");
        if (n < -128 || n > 127) return refuse(StatusCodes.BadOutOfRange, `${n} is out of SINT's range -128..127`);
        return { literal: String(n) };
    }
    case "TIME": {
        if (![DataType.Double, DataType.Float].includes(variant.dataType) || typeof v !== "number")
            return refuse(StatusCodes.BadTypeMismatch, "a TIME takes a Duration (Double, milliseconds)");
        if (!Number.isFinite(v)) return refuse(StatusCodes.BadOutOfRange, `${v} is not a duration`);
        if (Math.abs(v) > TIME_LIMIT_MS) return refuse(StatusCodes.BadOutOfRange, `${v} ms is beyond TIME's range`);
        // Below 2^53 ns the fraction is kept to the nanosecond; above it a
        // duration is taken in whole milliseconds.
        if (Math.abs(v) < 9e6) {
            const ns = Math.round(v * 1e6);
            return { literal: ns < 0 ? `T#-${-ns}ns` : `T#${ns}ns` };
        }
        const ms = Math.round(v);
        return { literal: ms < 0 ? `T#-${-ms}ms` : `T#${ms}ms` };
    }
    default:
        return refuse(StatusCodes.BadNotSupported, `type ${type} is not served`);
    }
}

module.exports = { types, fromNumber, toLiteral, TIME_LIMIT_MS };
