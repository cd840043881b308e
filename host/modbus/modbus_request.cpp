// modbus_request.cpp - decoding a request against the map.
#include "modbus_request.h"

namespace host::modbus {

namespace {

// Codes listed here must stay in step with served_function and the switch in decode_request: the
// server asks the first before libmodbus reads the frame, and the second afterwards.
constexpr uint8_t fc_read_coils = 0x01, fc_read_discrete_inputs = 0x02, fc_read_holding_registers = 0x03,
                  fc_read_input_registers = 0x04, fc_write_single_coil = 0x05, fc_write_single_register = 0x06,
                  fc_write_multiple_coils = 0x0F, fc_write_multiple_registers = 0x10;
// Each limit keeps the PDU within Modbus's 253 bytes: 125 registers are 250 data bytes, 1968 coils
// are 246.
constexpr uint16_t max_read_bits = 2000, max_read_registers = 125, max_write_bits = 1968, max_write_registers = 123;

// Big-endian, so 0x01 0x2C gives 300. The caller must already know that at + 1 lies inside the
// PDU.
uint16_t word_at(std::span<const uint8_t> pdu, std::size_t at) {
    return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

// Every address of the range lies in an entry, and no entry sticks out of
// it at either end; for a write, every entry is writable.
Exception check_range(const ModbusMap &map, const DecodedRequest &r) {
    // Held in 32 bits because address 65535 with count 1 ends at 65536, which would wrap to 0 in
    // 16.
    const uint32_t first = r.address, end = first + r.count;
    if (end > 65536) return illegal_data_address;
    // Going address by address first proves that find succeeds throughout, so the next loop can
    // index its result unchecked.
    for (uint32_t a = first; a < end; ++a) {
        const int i = map.find(r.area, a);
        if (i < 0) return illegal_data_address;
        if (r.write && map.entries()[static_cast<std::size_t>(i)].access == Access::read) return illegal_data_address;
    }
    for (uint32_t a = first; a < end;) {
        const MapEntry &e = map.entries()[static_cast<std::size_t>(map.find(r.area, a))];
        // With a two-register entry at 10, a range of 10 alone ends at 11, short of 12, and a
        // range from 11 starts after 10; both fail here.
        if (e.address < first || e.address + uint32_t{e.count} > end) return illegal_data_value;
        a = e.address + uint32_t{e.count};
    }
    return no_exception;
}

// The entries of a checked write range with their new values, from the
// register (or bit) values of the request; false when a value does not fit.
bool collect_writes(const ModbusMap &map, DecodedRequest &r, std::span<const uint16_t> values) {
    // Relies on check_range having passed: each lookup succeeds, and each step lands on the start
    // of an entry.
    for (uint32_t a = r.address; a < uint32_t{r.address} + r.count;) {
        const uint32_t index = static_cast<uint32_t>(map.find(r.area, a));
        const MapEntry &e = map.entries()[index];
        WriteAction w{index, {}};
        // Values are indexed from the start of the request: in a write from 100, a two-register
        // entry at 101 takes values 1 and 2. A special entry skips decoding and keeps zeroed
        // bytes.
        if (e.special == Special::none && !decode_value(e.encoding, values.subspan(a - r.address, e.count), w.value))
            return false;
        r.writes.push_back(w);
        a += e.count;
    }
    return true;
}

}  // namespace

bool served_function(uint8_t code) {
    switch (code) {
    case fc_read_coils:
    case fc_read_discrete_inputs:
    case fc_read_holding_registers:
    case fc_read_input_registers:
    case fc_write_single_coil:
    case fc_write_multiple_coils:
    case fc_write_single_register:
    case fc_write_multiple_registers: return true;
    default: return false;
    }
}

DecodedRequest decode_request(const ModbusMap &map, std::span<const uint8_t> pdu, bool read_only) {
    DecodedRequest r;
    // Clears the writes because collect_writes may have queued some entries before meeting a value
    // that does not fit.
    auto fail = [&r](Exception e) {
        r.exception = e;
        r.writes.clear();
        return r;
    };
    if (pdu.empty()) return fail(illegal_function);
    r.function = pdu[0];
    uint16_t max_count = 0;
    switch (r.function) {
    case fc_read_coils: r.area = Area::coil, max_count = max_read_bits; break;
    case fc_read_discrete_inputs: r.area = Area::discrete_input, max_count = max_read_bits; break;
    case fc_read_holding_registers: r.area = Area::holding_register, max_count = max_read_registers; break;
    case fc_read_input_registers: r.area = Area::input_register, max_count = max_read_registers; break;
    case fc_write_single_coil:
    case fc_write_multiple_coils: r.area = Area::coil, r.write = true; break;
    case fc_write_single_register:
    case fc_write_multiple_registers: r.area = Area::holding_register, r.write = true; break;
    default: return fail(illegal_function);
    }
    // Comes before the size checks, so a read-only server answers even a malformed write with
    // illegal function.
    if (r.write && read_only) return fail(illegal_function);
    // Function code, address and a count or value take five bytes; this keeps the word_at calls at
    // 1 and 3 in bounds.
    if (pdu.size() < 5) return fail(illegal_data_value);
    r.address = word_at(pdu, 1);

    if (!r.write) {
        r.count = word_at(pdu, 3);
        if (pdu.size() != 5 || r.count == 0 || r.count > max_count) return fail(illegal_data_value);
        // An Exception converts to false only when it is no_exception, which is 0.
        if (Exception e = check_range(map, r)) return fail(e);
        return r;
    }

    // The values written, one per bit or register of the range.
    std::vector<uint16_t> values;
    if (r.function == fc_write_single_coil || r.function == fc_write_single_register) {
        const uint16_t v = word_at(pdu, 3);
        if (pdu.size() != 5) return fail(illegal_data_value);
        if (r.function == fc_write_single_coil && v != 0x0000 && v != 0xFF00) return fail(illegal_data_value);
        r.count = 1;
        // A coil's 0xFF00 becomes 1, the form a bit takes in decode_value; a register passes
        // unchanged.
        values.push_back(r.function == fc_write_single_coil ? (v ? 1 : 0) : v);
    } else {
        const bool bits = r.function == fc_write_multiple_coils;
        if (pdu.size() < 6) return fail(illegal_data_value);
        r.count = word_at(pdu, 3);
        const std::size_t byte_count = pdu[5];
        // Bits round up to whole bytes: 10 coils need 2, while 3 registers need 6.
        const std::size_t wanted = bits ? (r.count + 7u) / 8u : r.count * 2u;
        if (r.count == 0 || r.count > (bits ? max_write_bits : max_write_registers) || byte_count != wanted ||
            pdu.size() != 6 + byte_count)
            return fail(illegal_data_value);
        // Coils are packed lowest bit first: value 9 is bit 1 of pdu[7]. Spare bits in the last
        // byte are ignored.
        for (std::size_t i = 0; i < r.count; ++i)
            values.push_back(bits ? (pdu[6 + i / 8] >> (i % 8)) & 1 : word_at(pdu, 6 + 2 * i));
    }
    if (Exception e = check_range(map, r)) return fail(e);
    if (!collect_writes(map, r, values)) return fail(illegal_data_value);
    return r;
}

}  // namespace host::modbus
