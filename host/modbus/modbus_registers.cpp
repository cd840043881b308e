// modbus_registers.cpp - values to registers and back.
#include "modbus_registers.h"

#include <algorithm>
#include <limits>

#include "iec_values.h"

namespace host::modbus {

// Converts between a variable's bytes and 16-bit registers. Encoding cannot fail and clamps what
// is too large, whereas decoding refuses a value that does not fit and leaves the output
// untouched. Neither checks the span's length, so the caller must supply as many registers as the
// encoding takes.
void encode_uint32(uint64_t value, std::span<uint16_t> regs) {
    const uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
    regs[0] = static_cast<uint16_t>(v >> 16);
    regs[1] = static_cast<uint16_t>(v & 0xFFFF);
}

void encode_value(Encoding encoding, const uint8_t *bytes, std::span<uint16_t> regs) {
    switch (encoding) {
    case Encoding::bit:
    case Encoding::boolean: regs[0] = bytes[0] ? 1 : 0; return;
    // The signed casts extend the sign: byte 0xFF is -1 and becomes 0xFFFF.
    case Encoding::sint: regs[0] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(bytes[0]))); return;
    case Encoding::time_ms: {
        // The division drops fractions of a millisecond: 1,999,999 ns reads as 1.
        const int64_t ms = std::clamp<int64_t>(time_value_ns(bytes) / 1'000'000, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max());
        const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(ms));
        regs[0] = static_cast<uint16_t>(u >> 16);
        regs[1] = static_cast<uint16_t>(u & 0xFFFF);
        return;
    }
    case Encoding::uint16:
    case Encoding::uint32: std::fill(regs.begin(), regs.end(), 0); return;  // the server's own rows: not a variable
    }
}

bool decode_value(Encoding encoding, std::span<const uint16_t> regs, ValueBytes &out) {
    ValueBytes v{};
    switch (encoding) {
    case Encoding::bit:
    case Encoding::boolean:
        if (regs[0] > 1) return false;
        v[0] = static_cast<uint8_t>(regs[0]);
        break;
    case Encoding::sint: {
        // Judged as a signed 16-bit number: 0xFF80 is -128 and passes, 0x0080 is 128 and is
        // refused.
        const int16_t s = static_cast<int16_t>(regs[0]);
        if (s < -128 || s > 127) return false;
        v[0] = static_cast<uint8_t>(static_cast<int8_t>(s));
        break;
    }
    case Encoding::time_ms: {
        // Widened to unsigned before the shift, so a set top bit is well defined: 0xFFFF, 0xFFFE
        // gives -2 ms.
        const int32_t ms = static_cast<int32_t>(uint32_t{regs[0]} << 16 | regs[1]);
        if (!time_bytes(int64_t{ms} * 1'000'000, v.data())) return false;
        break;
    }
    case Encoding::uint16:
    case Encoding::uint32: return false;  // the server's own rows hold no variable's value
    }
    out = v;
    return true;
}

}  // namespace host::modbus
