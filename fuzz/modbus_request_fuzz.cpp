// modbus_request_fuzz.cpp - the Modbus server's part that is ours: a map
// (the default one, or one read from CSV made of the input) and any request
// PDU decoded against it, read-only or not.
//
// Properties:
//   1. A map text is accepted, or refused with "line N: ..." and the map left
//      as it was; an accepted map printed and read again prints the same.
//   2. The decoding's exception equals a model's, which finds the entries of
//      a range by scanning the map's list (not its address table) and checks
//      in the protocol's order: function (01, also every write when
//      read-only), quantity and byte count (03), addresses unmapped or not
//      writable (02), an entry cut by the range (03), a value its type cannot
//      hold (03). Only 0, 01, 02 and 03 occur.
//   3. An accepted write names exactly the entries covering the range, in
//      address order, and each value decoded gives back the request's bits or
//      registers when encoded again (a SINT sign-extended, a TIME's
//      milliseconds exact); a refused request carries no write.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modbus_map_file.h"
#include "modbus_registers.h"
#include "modbus_request.h"
#include "variable_names.h"

namespace {

using namespace host::modbus;

const ModbusMap default_one = default_map();

// A CSV map text from the input: mostly well-formed lines at small
// addresses (so entries meet, overlap and leave gaps), some fields broken.
std::string map_text(FuzzedDataProvider &in) {
    static constexpr const char *areas[] = {"coil", "discrete_input", "holding_register", "input_register", "bogus"};
    static constexpr const char *accesses[] = {"read", "write", "force", "x"};
    std::string text = in.ConsumeBool() ? std::string(map_header) + "\n" : "name,index\n";
    const int lines = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < lines; ++i) {
        const bool special = in.ConsumeIntegralInRange(0, 5) == 0;
        const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, special ? specials().size() - 1 : 83);
        const int area = in.ConsumeIntegralInRange(0, 4);
        std::string name, index, type;
        uint16_t count = 1;
        if (special) {
            name = std::string(specials()[pick].name), type = std::string(specials()[pick].type);
            count = specials()[pick].count;
        } else {
            const auto &v = host::variables[pick];
            name = std::string(v.name), index = std::to_string(pick), type = std::string(host::type_name(v.type_code));
            count = v.type_code == TYPE_TIME ? 2 : 1;
        }
        if (in.ConsumeIntegralInRange(0, 15) == 0) count = static_cast<uint16_t>(count + 1);
        if (in.ConsumeIntegralInRange(0, 15) == 0) type = "WORD";
        const unsigned address = in.ConsumeIntegralInRange(0, 15) == 0 ? 65535u : in.ConsumeIntegralInRange(0u, 40u);
        text += name + "," + index + "," + type + "," + areas[area] + "," + std::to_string(address) + "," +
                std::to_string(count) + "," + accesses[in.ConsumeIntegralInRange(0, 3)] + "\n";
    }
    return text;
}

uint16_t word(const std::vector<uint8_t> &p, std::size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

struct Model {
    Exception exception = no_exception;
    std::vector<uint32_t> entries;   // covering the range, in address order
    std::vector<uint16_t> values;    // one per address of a write
    Area area = Area::coil;
    uint32_t address = 0, count = 0;
};

// The entry covering `a`, found by scanning the list.
std::optional<uint32_t> covering(const ModbusMap &map, Area area, uint32_t a) {
    for (uint32_t i = 0; i < map.entries().size(); ++i) {
        const MapEntry &e = map.entries()[i];
        if (e.area == area && e.address <= a && a < uint32_t{e.address} + e.count) return i;
    }
    return std::nullopt;
}

Model model(const ModbusMap &map, const std::vector<uint8_t> &p, bool read_only) {
    Model m;
    auto fail = [&m](Exception e) {
        m.exception = e;
        return m;
    };
    if (p.empty()) return fail(illegal_function);
    const uint8_t fc = p[0];
    const bool read = fc >= 1 && fc <= 4, single = fc == 5 || fc == 6, multiple = fc == 15 || fc == 16;
    if (!read && !single && !multiple) return fail(illegal_function);
    if (!read && read_only) return fail(illegal_function);
    if (p.size() < 5) return fail(illegal_data_value);
    m.area = fc == 1 || fc == 5 || fc == 15 ? Area::coil
             : fc == 2                      ? Area::discrete_input
             : fc == 4                      ? Area::input_register
                                            : Area::holding_register;
    m.address = word(p, 1);
    if (read) {
        m.count = word(p, 3);
        const uint32_t max = fc <= 2 ? 2000 : 125;
        if (p.size() != 5 || m.count < 1 || m.count > max) return fail(illegal_data_value);
    } else if (single) {
        if (p.size() != 5) return fail(illegal_data_value);
        const uint16_t v = word(p, 3);
        if (fc == 5 && v != 0 && v != 0xFF00) return fail(illegal_data_value);
        m.count = 1;
        m.values.push_back(fc == 5 ? (v == 0xFF00) : v);
    } else {
        if (p.size() < 6) return fail(illegal_data_value);
        m.count = word(p, 3);
        const uint32_t bytes = p[5];
        const bool ok = fc == 15 ? m.count >= 1 && m.count <= 1968 && bytes == (m.count + 7) / 8
                                 : m.count >= 1 && m.count <= 123 && bytes == 2 * m.count;
        if (!ok || p.size() != 6 + bytes) return fail(illegal_data_value);
        for (uint32_t i = 0; i < m.count; ++i)
            m.values.push_back(fc == 15 ? (p[6 + i / 8] >> (i % 8)) & 1 : word(p, 6 + 2 * i));
    }
    if (m.address + m.count > 65536) return fail(illegal_data_address);
    std::vector<uint32_t> per_address;
    for (uint32_t a = m.address; a < m.address + m.count; ++a) {
        auto i = covering(map, m.area, a);
        if (!i || (!read && map.entries()[*i].access == Access::read)) return fail(illegal_data_address);
        per_address.push_back(*i);
        if (m.entries.empty() || m.entries.back() != *i) m.entries.push_back(*i);
    }
    for (uint32_t i : m.entries) {
        const MapEntry &e = map.entries()[i];
        if (e.address < m.address || e.address + e.count > m.address + m.count) return fail(illegal_data_value);
    }
    if (!read)
        for (uint32_t i : m.entries) {
            const MapEntry &e = map.entries()[i];
            const uint16_t v = m.values[e.address - m.address];
            const bool fits = e.special != Special::none || e.encoding == Encoding::time_ms ||
                              (e.encoding == Encoding::sint ? static_cast<int16_t>(v) >= -128 &&
                                                                  static_cast<int16_t>(v) <= 127
                                                            : v <= 1);
            if (!fits) return fail(illegal_data_value);
        }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool read_only = in.ConsumeBool();
    ModbusMap custom;
    const ModbusMap *map = &default_one;
    if (in.ConsumeBool()) {
        const std::string text = map_text(in);
        std::string error;
        ModbusMap parsed = default_map();
        if (parse_map(text, parsed, error)) {
            ModbusMap again;
            std::string error2;
            FUZZ_CHECK(parse_map(format_map(parsed), again, error2), "printed map refused: %s", error2.c_str());
            FUZZ_CHECK(format_map(again) == format_map(parsed), "printed map reads back differently");
            custom = std::move(parsed);
            map = &custom;
        } else {
            FUZZ_CHECK(error.rfind("line ", 0) == 0, "error without its line: %s", error.c_str());
            FUZZ_CHECK(format_map(parsed) == format_map(default_one), "a refused text changed the map");
        }
    }
    const std::vector<uint8_t> pdu = in.ConsumeRemainingBytes<uint8_t>();
    const DecodedRequest r = decode_request(*map, pdu, read_only);
    const Model m = model(*map, pdu, read_only);
    FUZZ_CHECK(r.exception == m.exception, "exception %d, model %d", r.exception, m.exception);
    if (r.exception || !r.write) {
        FUZZ_CHECK(r.writes.empty(), "%zu writes with exception %d or a read", r.writes.size(), r.exception);
        return 0;
    }
    FUZZ_CHECK(r.writes.size() == m.entries.size(), "%zu writes, model %zu", r.writes.size(), m.entries.size());
    for (std::size_t k = 0; k < r.writes.size(); ++k) {
        FUZZ_CHECK(r.writes[k].entry == m.entries[k], "write %zu names entry %u, model %u", k, r.writes[k].entry,
                   m.entries[k]);
        const MapEntry &e = map->entries()[r.writes[k].entry];
        if (e.special != Special::none) continue;
        uint16_t regs[2] = {0, 0};
        encode_value(e.encoding, r.writes[k].value.data(), std::span(regs, e.count));
        for (uint32_t j = 0; j < e.count; ++j)
            FUZZ_CHECK(regs[j] == m.values[e.address - m.address + j], "%s register %u: %u written as %u",
                       e.name.c_str(), j, m.values[e.address - m.address + j], regs[j]);
    }
    return 0;
}
