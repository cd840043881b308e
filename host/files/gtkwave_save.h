// gtkwave_save.h - the GTKWave save file written beside a VCD trace.
//
// `gtkwave F.vcd F.gtkw` (or `gtkwave -A F.vcd`) then opens with every
// traced signal in the wave pane: program variables first, then one group
// per block instance, in the order the rows were traced; BOOLs as bits, SINT
// and TIME (nanoseconds) as signed decimals; zoomed so that the whole dump
// fits the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// The save file's name for the VCD `vcd_path`: its ".vcd" extension
// replaced by ".gtkw" (GTKWave's own choice for -A), else ".gtkw" added.
std::string gtkwave_save_path(const std::string &vcd_path);

// The save file's text for `rows` of the VCD `vcd_path` (absolute, so that
// the save file opens the dump by itself), whose time stamps run from
// `first` to `last` in the dump's time unit.
std::string gtkwave_save_text(const std::string &vcd_path, const std::vector<uint32_t> &rows, uint64_t first,
                              uint64_t last);

// Writes `text` to `path` whole or not at all (a file beside it, renamed
// over it); false with `error` set when it cannot.
bool write_gtkwave_save(const std::string &path, const std::string &text, std::string &error);

}  // namespace host
