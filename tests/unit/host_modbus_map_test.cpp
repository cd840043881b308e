// The Modbus map (default, CSV both ways), the registers a value takes, and
// the decoding of requests against a map: which exception or which writes.
#include <gtest/gtest.h>

#include <vector>

#include "iec_values.h"
#include "modbus_map_file.h"
#include "modbus_request.h"
#include "variable_names.h"

namespace {

using namespace host::modbus;

// Looks up the entry that covers an address, which need not be the entry's first: with TOF1.PT at
// 0 and count 2, address 1 finds it too. A negative index from find means nothing is mapped there
// and becomes nullptr, so callers assert on the pointer before using it. The result points into
// the map's own entries, so the map has to outlive it and stay unchanged meanwhile.
const MapEntry *entry_at(const ModbusMap &map, Area area, uint32_t address) {
    int i = map.find(area, address);
    return i < 0 ? nullptr : &map.entries()[static_cast<std::size_t>(i)];
}

// Pins the default addresses as fixed numbers rather than computing them from the table. A
// variable added, removed or moved in the table shifts what follows it in its areas, and the
// numbers here then have to be changed with it.
TEST(ModbusMap, DefaultPutsEveryRowInTwoAreasInTableOrderAndTheServersRowsAfter) {
    const ModbusMap map = default_map();
    struct Case {
        Area area;
        uint32_t address;
        std::string_view name;
        uint16_t count;
        Access access;
    };
    // The cases sample the starts, the ends and the seams of the areas. Input register 1 is the
    // second half of TOF1.PT, and TOF3.FALL_TIME fills 25 and 26, so the server's own rows begin
    // at 27 in both register areas.
    for (const Case &c : {
             Case{Area::coil, 0, "FLIP", 1, Access::write}, Case{Area::discrete_input, 0, "FLIP", 1, Access::read},
             Case{Area::coil, 3, "OUT_B", 1, Access::write}, Case{Area::coil, 7, "TOF1.Q", 1, Access::write},
             Case{Area::coil, 68, "OUT_ANY", 1, Access::write},
             Case{Area::holding_register, 0, "TOF1.PT", 2, Access::write},
             Case{Area::input_register, 1, "TOF1.PT", 2, Access::read},
             Case{Area::holding_register, 4, "TOF1.PHASE", 1, Access::write},
             Case{Area::input_register, 25, "TOF3.FALL_TIME", 2, Access::read},
             Case{Area::holding_register, 27, "release_all_forces", 1, Access::write},
             Case{Area::input_register, 27, "plc_state", 1, Access::read},
             Case{Area::input_register, 28, "plc_tick", 2, Access::read},
             Case{Area::input_register, 36, "overruns", 2, Access::read},
         }) {
        const MapEntry *e = entry_at(map, c.area, c.address);
        ASSERT_NE(e, nullptr) << area_name(c.area) << " " << c.address;
        EXPECT_EQ(e->name, c.name) << area_name(c.area) << " " << c.address;
        EXPECT_EQ(e->count, c.count) << c.name;
        EXPECT_EQ(e->access, c.access) << c.name;
    }
    // The extent is one past the last mapped address, not a count of entries: the last coil is 68,
    // which gives 69, and overruns starts at input register 36 and takes two, which gives 38.
    EXPECT_EQ(map.extent(Area::coil), 69u);
    EXPECT_EQ(map.extent(Area::discrete_input), 69u);
    EXPECT_EQ(map.extent(Area::holding_register), 28u);
    EXPECT_EQ(map.extent(Area::input_register), 38u);
    // Counts how often each variable is mapped. The server's own rows carry no row number and are
    // skipped. Two per variable means one place in a writable area and one in a read-only area, so
    // a variable left out or mapped twice in one area shows up by name.
    std::vector<int> seen(host::variable_count, 0);
    for (const MapEntry &e : map.entries())
        if (e.row) ++seen[*e.row];
    for (uint32_t row = 0; row < host::variable_count; ++row) EXPECT_EQ(seen[row], 2) << host::variables[row].name;
}

// Goes from map to text to map to text and compares the two texts, so any field that is printed
// but not read back, or read differently, makes them differ. The literal lines checked on the way
// pin the format itself, which a round trip alone would not notice changing.
TEST(ModbusMapFile, PrintedMapReadsBackAsTheSameMap) {
    const ModbusMap map = default_map();
    const std::string text = format_map(map);
    EXPECT_EQ(text.substr(0, text.find('\n')), "name,index,type,area,address,count,access");
    EXPECT_NE(text.find("\nTOF1.PT,7,TIME,holding_register,0,2,write\n"), std::string::npos) << text;
    // A row of the server's own has no variable index, so its second field is printed empty; the
    // reader relies on that to tell it from a variable's row.
    EXPECT_NE(text.find("\nplc_state,,UINT,input_register,27,1,read\n"), std::string::npos) << text;
    ModbusMap back;
    std::string error;
    ASSERT_TRUE(parse_map(text, back, error)) << error;
    EXPECT_EQ(format_map(back), text);
}

TEST(ModbusMapFile, ACustomMapMovesAVariableWithCommentsCaseCarriageReturnsAndAByteOrderMark) {
    ModbusMap map;
    std::string error;
    // Each oddity appears at least once: byte order mark, comment, blank line, both line endings,
    // lower-case names and types, blanks around fields. The # straight after \xBF also ends that
    // hex escape; a digit or a letter from a to f in its place would be taken into the escape.
    ASSERT_TRUE(parse_map("\xEF\xBB\xBF# for the HMI\r\nname,index,type,area,address,count,access\r\n\r\n"
                          "flip,0,bool,coil,100,1,force\r\n tof1.pt , 7 ,TIME,holding_register,40,2,write\n"
                          "release_all_forces,,UINT,holding_register,0,1,write\n"
                          "overruns,,UDINT,holding_register,10,2,read\n",
                          map, error))
        << error;
    // The file says flip, yet the entry carries the name as the variable table spells it.
    const MapEntry *flip = entry_at(map, Area::coil, 100);
    ASSERT_NE(flip, nullptr);
    EXPECT_EQ(flip->name, "FLIP");
    EXPECT_EQ(flip->access, Access::force);
    // A parsed map holds what its text lists and nothing from the default map, where coil 0 is
    // FLIP.
    EXPECT_EQ(entry_at(map, Area::coil, 0), nullptr);
    // Addresses 41 and 11 are the second registers of entries that start at 40 and 10, so these
    // lookups also check that the whole width of an entry is found.
    ASSERT_NE(entry_at(map, Area::holding_register, 41), nullptr);
    EXPECT_EQ(entry_at(map, Area::holding_register, 41)->name, "TOF1.PT");
    EXPECT_EQ(entry_at(map, Area::holding_register, 11)->special, Special::overruns);
}

TEST(ModbusMapFile, BadLinesAreRefusedWithTheirNumberAndWhatWasExpected) {
    const std::string header = "name,index,type,area,address,count,access\n";
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case &c : std::vector<Case>{
             {"", "line 1: expected the header name,index,type,area,address,count,access"},
             {"name,index,type\nFLIP,0,BOOL,coil,0,1,write\n", "line 1: expected the header"},
             {header, "line 2: expected at least one entry"},
             {header + "FLIP,0,BOOL,coil,0,1\n", "line 2: expected 7 fields"},
             {header + "FLIP,0,BOOL,coils,0,1,write\n", "line 2: expected an area (coil, discrete_input"},
             {header + "FLIP,84,BOOL,coil,0,1,write\n", "line 2: expected an index from 0 to 83"},
             {header + "FLIP,1,BOOL,coil,0,1,write\n", "line 2: index 1 is OUT_A, not 'FLIP'"},
             {header + "FLOP,,BOOL,coil,0,1,write\n", "line 2: a row with an empty index is one of the server's own"},
             {header + "FLIP,0,SINT,coil,0,1,write\n", "line 2: expected type BOOL for FLIP, found 'SINT'"},
             {header + "TOF1.PT,7,TIME,coil,0,2,write\n", "line 2: a TIME cannot be a coil"},
             {header + "TOF1.PT,7,TIME,holding_register,0,1,write\n", "line 2: expected count 2 for a TIME"},
             {header + "FLIP,0,BOOL,coil,65536,1,write\n", "line 2: expected an address from 0 to 65535"},
             {header + "TOF1.PT,7,TIME,holding_register,65535,2,write\n", "line 2: holding_register 65535 + 2 runs past"},
             {header + "FLIP,0,BOOL,coil,0,1,toggle\n", "line 2: expected an access (read, write or force)"},
             {header + "FLIP,0,BOOL,discrete_input,0,1,write\n", "line 2: expected access read (a discrete_input"},
             {header + "plc_tick,,UDINT,holding_register,0,2,write\n", "line 2: expected access read for a status register"},
             {header + "release_all_forces,,UINT,input_register,0,1,read\n", "line 2: release_all_forces is a holding_register"},
             {header + "# ok\nTOF1.PT,7,TIME,holding_register,4,2,write\n\nTOF1.ET,9,TIME,holding_register,5,2,write\n",
              "line 5: holding_register 5 already holds TOF1.PT"},
         }) {
        // Starts from a filled map, so that a parser which cleared or partly filled its output
        // before failing would be caught by the comparison below.
        ModbusMap map = default_map();
        const std::string before = format_map(map);
        std::string error;
        EXPECT_FALSE(parse_map(c.text, map, error)) << c.text;
        // rfind with position 0 can match only at the start, so this is a prefix test: the
        // expected texts may stop early, but must begin with the line number.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error << "\nfor:\n" << c.text;
        EXPECT_EQ(format_map(map), before) << "a refused map changed the map";
    }
}

// Builds the bytes of a TIME through the library's own literal parser, so the cases don't depend
// on how a TIME is laid out. It uses EXPECT because the ASSERT macros return without a value and
// would not compile in a function that returns one.
std::vector<uint8_t> time_value(const char *literal) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(host::parse_value(TYPE_TIME, literal, bytes, error)) << error;
    return bytes;
}

TEST(ModbusRegisters, ValuesLieInRegistersAsDocumented) {
    struct Case {
        Encoding encoding;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> regs;
    };
    for (const Case &c : std::vector<Case>{
             {Encoding::bit, {1}, {1}},
             {Encoding::boolean, {0}, {0}},
             {Encoding::sint, {0xFB}, {0xFFFB}},  // -5 sign-extended
             {Encoding::sint, {0x7F}, {0x007F}},
             {Encoding::time_ms, time_value("T#1.5s"), {0x0000, 0x05DC}},
             {Encoding::time_ms, time_value("T#-20ms"), {0xFFFF, 0xFFEC}},
             {Encoding::time_ms, time_value("T#70s"), {0x0001, 0x1170}},         // high word first: 70000
             {Encoding::time_ms, time_value("T#1.9ms"), {0x0000, 0x0001}},       // cut towards zero
             {Encoding::time_ms, time_value("T#30d"), {0x7FFF, 0xFFFF}},         // 2,592,000,000 ms: saturated
             {Encoding::time_ms, time_value("T#-30d"), {0x8000, 0x0000}},
         }) {
        // The filler 0xAAAA is no expected result, so a register that encode_value leaves
        // unwritten fails the comparison.
        std::vector<uint16_t> regs(c.regs.size(), 0xAAAA);
        encode_value(c.encoding, c.bytes.data(), regs);
        EXPECT_EQ(regs, c.regs) << static_cast<int>(c.encoding);
    }
    // Back: what fits comes back as the same value; what does not is refused.
    ValueBytes v{};
    const uint16_t ms[2] = {0x0001, 0x1170};
    // 0x0001 * 65536 + 0x1170 is 65536 + 4464 = 70000 ms, which has to come back as nanoseconds.
    ASSERT_TRUE(decode_value(Encoding::time_ms, ms, v));
    EXPECT_EQ(host::time_value_ns(v.data()), 70'000'000'000);
    const uint16_t minus[2] = {0xFFFF, 0xFFEC};
    ASSERT_TRUE(decode_value(Encoding::time_ms, minus, v));
    EXPECT_EQ(host::time_value_ns(v.data()), -20'000'000);
    // A SINT is accepted only if the high byte repeats the sign of the low one: 0xFF80 is -128 and
    // 0x007F is 127, the two ends of the range.
    for (uint16_t r : {0xFF80, 0x007F}) EXPECT_TRUE(decode_value(Encoding::sint, std::span(&r, 1), v)) << r;
    // These are -129, 128 and -32768. Keeping just the low byte would turn 0xFF7F into 127, a
    // wrong value instead of a refusal.
    for (uint16_t r : {0xFF7F, 0x0080, 0x8000}) EXPECT_FALSE(decode_value(Encoding::sint, std::span(&r, 1), v)) << r;
    const uint16_t two = 2;
    EXPECT_FALSE(decode_value(Encoding::boolean, std::span(&two, 1), v));
}

// A PDU from its function code and 16-bit words, then raw bytes.
std::vector<uint8_t> pdu(uint8_t function, std::vector<uint16_t> words, std::vector<uint8_t> bytes = {}) {
    std::vector<uint8_t> p{function};
    // High byte first, as Modbus sends words: 0xFF00 becomes FF 00.
    for (uint16_t w : words) p.push_back(static_cast<uint8_t>(w >> 8)), p.push_back(static_cast<uint8_t>(w));
    // The raw bytes go in as given, byte count included, so a case can build a request whose count
    // does not match its data.
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
}

TEST(ModbusRequest, ExceptionsAndWritesOfRequestsAgainstTheDefaultMap) {
    const ModbusMap map = default_map();
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        bool read_only;
        Exception exception;
        std::vector<std::string_view> written;  // names, in order
    };
    // For 0x10 the words are start and quantity, and the bytes are the byte count and then the
    // data: {2, 3} with {6, 0, 0, 0x0B, 0xB8, 0xFF, 0xFF} writes registers 2 to 4, a TIME of 3000
    // ms and a SINT of -1. The expected exceptions also fix the order of checks: 126 registers is
    // a bad value although the range also runs past the map's end. A request is decoded whole or
    // not at all, so a SINT out of range also drops the valid TIME before it.
    const std::vector<Case> cases = {
        {"read all coils", pdu(0x01, {0, 69}), false, no_exception, {}},
        {"read all input registers", pdu(0x04, {0, 38}), false, no_exception, {}},
        {"read a TIME whole", pdu(0x03, {0, 2}), false, no_exception, {}},
        {"read past the coils", pdu(0x01, {60, 10}), false, illegal_data_address, {}},
        {"read one past the registers", pdu(0x03, {28, 1}), false, illegal_data_address, {}},
        {"read cutting a TIME at its end", pdu(0x03, {0, 1}), false, illegal_data_value, {}},
        {"read cutting a TIME at its start", pdu(0x04, {1, 2}), false, illegal_data_value, {}},
        {"read of 0", pdu(0x02, {0, 0}), false, illegal_data_value, {}},
        {"read of 126 registers", pdu(0x03, {0, 126}), false, illegal_data_value, {}},
        {"read past 65535", pdu(0x01, {65535, 2}), false, illegal_data_address, {}},
        {"read with a byte too many", pdu(0x01, {0, 1}, {0}), false, illegal_data_value, {}},
        {"unknown function", pdu(0x2B, {0, 1}), false, illegal_function, {}},
        {"read/write registers", pdu(0x17, {0, 1, 0, 1}, {2, 0, 0}), false, illegal_function, {}},
        {"empty", {}, false, illegal_function, {}},
        {"coil on", pdu(0x05, {0, 0xFF00}), false, no_exception, {"FLIP"}},
        {"coil off", pdu(0x05, {3, 0x0000}), false, no_exception, {"OUT_B"}},
        {"coil 0x0001", pdu(0x05, {0, 0x0001}), false, illegal_data_value, {}},
        {"coil unmapped", pdu(0x05, {69, 0xFF00}), false, illegal_data_address, {}},
        {"coil read-only", pdu(0x05, {0, 0xFF00}), true, illegal_function, {}},
        {"register SINT -128", pdu(0x06, {4, 0xFF80}), false, no_exception, {"TOF1.PHASE"}},
        {"register SINT 128", pdu(0x06, {4, 0x0080}), false, illegal_data_value, {}},
        {"register single into a TIME", pdu(0x06, {0, 5}), false, illegal_data_value, {}},
        {"release register", pdu(0x06, {27, 1}), false, no_exception, {"release_all_forces"}},
        {"register read-only", pdu(0x06, {27, 1}), true, illegal_function, {}},
        {"registers TIME, SINT", pdu(0x10, {2, 3}, {6, 0, 0, 0x0B, 0xB8, 0xFF, 0xFF}), false, no_exception,
         {"TOF1.ET", "TOF1.PHASE"}},
        {"registers byte count wrong", pdu(0x10, {2, 3}, {5, 0, 0, 0x0B, 0xB8, 0xFF}), false, illegal_data_value, {}},
        {"registers one SINT out of range, nothing written", pdu(0x10, {2, 3}, {6, 0, 0, 0x0B, 0xB8, 0x01, 0x00}),
         false, illegal_data_value, {}},
        {"registers cutting a TIME", pdu(0x10, {3, 2}, {4, 0, 0, 0, 0}), false, illegal_data_value, {}},
        {"registers 124", pdu(0x10, {0, 124}, std::vector<uint8_t>(249, 0)), false, illegal_data_value, {}},
        {"coils 0..3", pdu(0x0F, {0, 4}, {1, 0x05}), false, no_exception, {"FLIP", "OUT_A", "PAUSE", "OUT_B"}},
        {"coils past the end", pdu(0x0F, {68, 2}, {1, 0x03}), false, illegal_data_address, {}},
        {"coils byte count", pdu(0x0F, {0, 9}, {1, 0xFF}), false, illegal_data_value, {}},
        {"coils read-only", pdu(0x0F, {0, 1}, {1, 1}), true, illegal_function, {}},
        {"reads in read-only", pdu(0x01, {0, 1}), true, no_exception, {}},
    };
    for (const Case &c : cases) {
        DecodedRequest r = decode_request(map, c.pdu, c.read_only);
        EXPECT_EQ(r.exception, c.exception) << c.what;
        std::vector<std::string_view> written;
        // A write names its target by index into the map's entries, so it means something only
        // together with the map it was decoded against.
        for (const WriteAction &w : r.writes) written.push_back(map.entries()[w.entry].name);
        EXPECT_EQ(written, c.written) << c.what;
    }
    // The values of the coil write and of the register write, bit by bit and
    // register by register.
    DecodedRequest coils = decode_request(map, pdu(0x0F, {0, 4}, {1, 0x05}), false);
    // ASSERT, since the lines below index the writes. Coils are packed lowest bit first: 0x05 is
    // binary 0101, so coils 0 and 2 are on, 1 and 3 off.
    ASSERT_EQ(coils.writes.size(), 4u);
    EXPECT_EQ(coils.writes[0].value[0], 1);
    EXPECT_EQ(coils.writes[1].value[0], 0);
    EXPECT_EQ(coils.writes[2].value[0], 1);
    EXPECT_EQ(coils.writes[3].value[0], 0);
    DecodedRequest regs = decode_request(map, pdu(0x10, {2, 3}, {6, 0, 0, 0x0B, 0xB8, 0xFF, 0xFF}), false);
    ASSERT_EQ(regs.writes.size(), 2u);
    // 0x0000 and 0x0BB8 make 3000 ms, held as nanoseconds once decoded. The SINT is kept as one
    // raw byte, 0xFF, and needs the signed cast to compare as -1.
    EXPECT_EQ(host::time_value_ns(regs.writes[0].value.data()), 3'000'000'000);
    EXPECT_EQ(static_cast<int8_t>(regs.writes[1].value[0]), -1);
}

TEST(ModbusRequest, GapsOfACustomMapAndEntriesWithAccessReadAreAddressErrors) {
    ModbusMap map;
    std::string error;
    ASSERT_TRUE(parse_map("name,index,type,area,address,count,access\n"
                          "FLIP,0,BOOL,coil,10,1,force\nOUT_A,1,BOOL,coil,12,1,read\n"
                          "plc_state,,UINT,holding_register,0,1,read\n",
                          map, error))
        << error;
    EXPECT_EQ(decode_request(map, pdu(0x01, {10, 1}), false).exception, no_exception);
    EXPECT_EQ(decode_request(map, pdu(0x01, {10, 3}), false).exception, illegal_data_address);  // 11 is a gap
    EXPECT_EQ(decode_request(map, pdu(0x01, {12, 1}), false).exception, no_exception);
    // Coil 12 can be read but not written, and the refusal is an address error. That differs from
    // a read-only server, which refuses the function itself; plc_state in a holding register
    // behaves the same way below.
    EXPECT_EQ(decode_request(map, pdu(0x05, {12, 0xFF00}), false).exception, illegal_data_address);
    EXPECT_EQ(decode_request(map, pdu(0x06, {0, 1}), false).exception, illegal_data_address);
    EXPECT_EQ(decode_request(map, pdu(0x03, {0, 1}), false).exception, no_exception);
    // Access force accepts a write request just as access write does, and it yields one action.
    EXPECT_EQ(decode_request(map, pdu(0x05, {10, 0xFF00}), false).writes.size(), 1u);
}

}  // namespace
