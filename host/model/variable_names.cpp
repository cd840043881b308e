// variable_names.cpp - the host's list of the program's 84 variables.
#include "variable_names.h"

#include <cctype>

namespace host {

// One row per cell of the program instance: the program's own variables,
// then each block instance's variables in its block's declaration order.
const std::array<VariableInfo, variable_count> variables = {{
    {"FLIP", TYPE_BOOL, false},                     // 0
    {"OUT_A", TYPE_BOOL, false},                    // 1
    {"PAUSE", TYPE_BOOL, false},                    // 2
    {"OUT_B", TYPE_BOOL, false},                    // 3
    {"TOF1.EN", TYPE_BOOL, false},                  // 4
    {"TOF1.ENO", TYPE_BOOL, false},                 // 5
    {"TOF1.IN", TYPE_BOOL, false},                  // 6
    {"TOF1.PT", TYPE_TIME, false},                  // 7
    {"TOF1.Q", TYPE_BOOL, false},                   // 8
    {"TOF1.ET", TYPE_TIME, false},                  // 9
    {"TOF1.PHASE", TYPE_SINT, false},               // 10
    {"TOF1.LAST_IN", TYPE_BOOL, false},             // 11
    {"TOF1.NOW", TYPE_TIME, false},                 // 12
    {"TOF1.FALL_TIME", TYPE_TIME, false},           // 13
    {"F_TRIG1.EN", TYPE_BOOL, false},               // 14
    {"F_TRIG1.ENO", TYPE_BOOL, false},              // 15
    {"F_TRIG1.CLK", TYPE_BOOL, false},              // 16
    {"F_TRIG1.Q", TYPE_BOOL, false},                // 17
    {"F_TRIG1.WAS_LOW", TYPE_BOOL, true},           // 18
    {"F_TRIG2.EN", TYPE_BOOL, false},               // 19
    {"F_TRIG2.ENO", TYPE_BOOL, false},              // 20
    {"F_TRIG2.CLK", TYPE_BOOL, false},              // 21
    {"F_TRIG2.Q", TYPE_BOOL, false},                // 22
    {"F_TRIG2.WAS_LOW", TYPE_BOOL, true},           // 23
    {"TOF2.EN", TYPE_BOOL, false},                  // 24
    {"TOF2.ENO", TYPE_BOOL, false},                 // 25
    {"TOF2.IN", TYPE_BOOL, false},                  // 26
    {"TOF2.PT", TYPE_TIME, false},                  // 27
    {"TOF2.Q", TYPE_BOOL, false},                   // 28
    {"TOF2.ET", TYPE_TIME, false},                  // 29
    {"TOF2.PHASE", TYPE_SINT, false},               // 30
    {"TOF2.LAST_IN", TYPE_BOOL, false},             // 31
    {"TOF2.NOW", TYPE_TIME, false},                 // 32
    {"TOF2.FALL_TIME", TYPE_TIME, false},           // 33
    {"F_TRIG3.EN", TYPE_BOOL, false},               // 34
    {"F_TRIG3.ENO", TYPE_BOOL, false},              // 35
    {"F_TRIG3.CLK", TYPE_BOOL, false},              // 36
    {"F_TRIG3.Q", TYPE_BOOL, false},                // 37
    {"F_TRIG3.WAS_LOW", TYPE_BOOL, true},           // 38
    {"TOF3.EN", TYPE_BOOL, false},                  // 39
    {"TOF3.ENO", TYPE_BOOL, false},                 // 40
    {"TOF3.IN", TYPE_BOOL, false},                  // 41
    {"TOF3.PT", TYPE_TIME, false},                  // 42
    {"TOF3.Q", TYPE_BOOL, false},                   // 43
    {"TOF3.ET", TYPE_TIME, false},                  // 44
    {"TOF3.PHASE", TYPE_SINT, false},               // 45
    {"TOF3.LAST_IN", TYPE_BOOL, false},             // 46
    {"TOF3.NOW", TYPE_TIME, false},                 // 47
    {"TOF3.FALL_TIME", TYPE_TIME, false},           // 48
    {"AND_VAR_F1.EN", TYPE_BOOL, false},            // 49
    {"AND_VAR_F1.ENO", TYPE_BOOL, false},           // 50
    {"AND_VAR_F1.AUX", TYPE_BOOL, false},           // 51
    {"AND_VAR_F1.SEL_RESULT", TYPE_BOOL, false},    // 52
    {"AND_VAR_F1.B_IN1", TYPE_BOOL, false},         // 53
    {"AND_VAR_F1.B_IN2", TYPE_BOOL, false},         // 54
    {"AND_VAR_F1.K_MATCH1", TYPE_BOOL, false},      // 55
    {"AND_VAR_F1.K_MATCH2", TYPE_BOOL, false},      // 56
    {"AND_VAR_F1.K_FALSE", TYPE_BOOL, false},       // 57
    {"AND_VAR_F1.K_TRUE", TYPE_BOOL, false},        // 58
    {"AND_VAR_F1.B_OUT", TYPE_BOOL, false},         // 59
    {"B_TO_W_ON_OFF1.EN", TYPE_BOOL, false},        // 60
    {"B_TO_W_ON_OFF1.ENO", TYPE_BOOL, false},       // 61
    {"B_TO_W_ON_OFF1.B_IN1", TYPE_BOOL, false},     // 62
    {"B_TO_W_ON_OFF1.B_IN2", TYPE_BOOL, false},     // 63
    {"B_TO_W_ON_OFF1.SEL_RESULT1", TYPE_BOOL, false},// 64
    {"B_TO_W_ON_OFF1.K_TRUE2", TYPE_BOOL, false},   // 65
    {"B_TO_W_ON_OFF1.K_FALSE2", TYPE_BOOL, false},  // 66
    {"B_TO_W_ON_OFF1.SEL_RESULT2", TYPE_BOOL, false},// 67
    {"B_TO_W_ON_OFF1.K_FALSE1", TYPE_BOOL, false},  // 68
    {"B_TO_W_ON_OFF1.K_TRUE1", TYPE_BOOL, false},   // 69
    {"B_TO_W_ON_OFF1.B_OUT1", TYPE_BOOL, false},    // 70
    {"B_TO_W_ON_OFF1.B_OUT2", TYPE_BOOL, false},    // 71
    {"AND_VAR_T1.EN", TYPE_BOOL, false},            // 72
    {"AND_VAR_T1.ENO", TYPE_BOOL, false},           // 73
    {"AND_VAR_T1.AUX", TYPE_BOOL, false},           // 74
    {"AND_VAR_T1.SEL_RESULT", TYPE_BOOL, false},    // 75
    {"AND_VAR_T1.B_IN1", TYPE_BOOL, false},         // 76
    {"AND_VAR_T1.B_IN2", TYPE_BOOL, false},         // 77
    {"AND_VAR_T1.K_MATCH1", TYPE_BOOL, false},      // 78
    {"AND_VAR_T1.K_MATCH2", TYPE_BOOL, false},      // 79
    {"AND_VAR_T1.K_FALSE", TYPE_BOOL, false},       // 80
    {"AND_VAR_T1.K_TRUE", TYPE_BOOL, false},        // 81
    {"AND_VAR_T1.B_OUT", TYPE_BOOL, false},         // 82
    {"OUT_ANY", TYPE_BOOL, false},                  // 83
}};

// Works byte by byte on its own copy. The unsigned char cast is needed because toupper is
// undefined for negative char values.
std::string upper(std::string_view text) {
    std::string u(text);
    for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Walks pattern and name together and, on a mismatch, lets the last '*' swallow one more
// character. For "TOF*.NOW" and "TOF1.NOW" the star first stands for nothing; '.' against '1'
// fails, the star takes the '1', and ".NOW" then matches to the end. The whole name must match,
// not just a part of it.
bool name_matches(std::string_view pattern, std::string_view name) {
    auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    // Greedy with one backtrack point: the last '*' seen.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    // Runs until the name is used up, not the pattern; what is left of the pattern is judged after
    // the loop.
    while (n < name.size()) {
        // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where
        // the name holds the same character.
        if (p < pattern.size() && pattern[p] == '*') {
            // A later star replaces an earlier one. Going back to the earlier one is never needed:
            // the text between the two was matched at its leftmost place, which leaves the most of
            // the name for the rest.
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Restarts just after the star, with one more character given to it. `resume` only
            // grows, so the loop ends, at worst after about pattern length times name length
            // steps.
            p = star + 1;
            n = ++resume;
        } else {
            // Without a star there is nothing to stretch, so the first mismatch is final. This
            // also refuses "TOF" for "TOF1", where the pattern runs out first.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Anything but stars left over still needs a character: "TOF?" does not match "TOF", while
    // "TOF*" does.
    return p == pattern.size();
}

// Shows the name as the caller gave it, not in capitals, so that users recognise what they typed.
std::string unknown_variable_text(std::string_view name) { return "unknown variable '" + std::string(name) + "'"; }

// The upper bound is taken from the table, so the text follows its size.
std::string no_row_text(uint32_t row) {
    return "no row " + std::to_string(row) + " (rows 0 to " + std::to_string(variables.size() - 1) + ")";
}

// The position found is the row index itself: "tof1.pt" gives 7. The full name is compared and
// wildcards mean nothing here; name_matches is for patterns.
std::optional<uint32_t> find_variable(std::string_view name) {
    // Converted once before the scan instead of once per row.
    const std::string wanted = upper(name);
    for (uint32_t i = 0; i < variables.size(); ++i)
        if (variables[i].name == wanted) return i;  // the table's names are in capitals
    return std::nullopt;
}

// Reference codes get the name of their elementary type. The views point at string literals, so
// they stay valid for the whole run.
std::string_view type_name(uint32_t type_code) {
    // Must come before the remainder, which would otherwise fold these codes onto an elementary
    // type and give them its name.
    if (type_code >= TYPE_NONE) return "NONE";
    switch (type_code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: return "BOOL";
    case TYPE_TIME: return "TIME";
    case TYPE_SINT: return "SINT";
    case TYPE_STRING: return "STRING";
    // Elementary types without a name of their own here share this one; parse_value refuses to
    // write them and uses this name in its error text.
    default: return "ANY";
    }
}

uint32_t value_size(uint32_t type_code) {
    // The twenty elementary sizes; reference codes repeat them.
    static constexpr uint8_t sizes[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
    // The range test guards the lookup: without it, a code from TYPE_NONE up would borrow the size
    // of an unrelated type. The zero makes format_value's byte loop read nothing.
    return type_code < TYPE_NONE ? sizes[type_code % TYPE_REFERENCE_OFFSET] : 0;
}

}  // namespace host
