// trace_files.h - traces of sampled values: Value Change Dump and CSV.
//
// Both are written on the debug thread, one call per sample, for the rows
// fixed when the file is opened. Time is the sample's tick, counted from the
// tick before the start, times the tick period: exact, whatever the wall
// clock did.
//
// VCD: BOOL as a 1-bit wire, SINT as an 8-bit vector (two's complement),
// TIME as a 64-bit vector of nanoseconds (two's complement); one scope per
// block instance; the time scale is the largest of 1 ms, 1 us and 1 ns that
// divides the tick period, so that GTKWave's time axis reads in the PLC's own
// unit. Beside it a GTKWave save file (gtkwave_save.h), written when the
// dump is opened and again, zoomed to the whole dump, when it is closed.
// CSV: tick, time in ms, then one column per row (BOOL 1/0, SINT as a
// number, TIME in ms).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sample.h"

namespace host {

// The VCD's outer scope, and the width in bits of a row of type `code`.
inline constexpr std::string_view vcd_root_scope = "PLC_VELDRA";
int vcd_width(uint32_t code);

class TraceFile {
public:
    virtual ~TraceFile() = default;
    virtual void sample(const Sample &s) = 0;
    virtual void close() = 0;
    // Log rotation: when the path still names the file that is open, the
    // file stays open and what follows is appended (flushed now); when the
    // file was moved away or replaced, it is closed whole and the path opened
    // anew, appending to a file found there, with a header only when that file
    // is empty. False with `error` set when the new file cannot be opened.
    bool reopen(std::string &error);
    // True when the path names the open file (same device and inode).
    bool path_names_open_file() const;
    // After close: why the file is incomplete, or empty when every write,
    // the flush and the close succeeded.
    const std::string &failure() const { return failure_; }

protected:
    // Creates the file (or, with `append`, opens it to append) and keeps what
    // every sample needs; false with `error` set when it cannot. `fresh`
    // tells whether the file is empty, so that it needs a header.
    bool create(const std::string &path, const std::vector<uint32_t> &rows, uint32_t tick0, uint64_t period_ns,
                std::string &error, bool append = false);
    virtual bool open_again(std::string &error) = 0;  // the same path, rows and times, appending
    // A sample's time: its tick, counted from tick0, times the tick period.
    uint64_t time_ns(uint32_t tick) const { return static_cast<uint64_t>(tick - tick0_) * period_ns_; }
    void close_file();

    FILE *file_ = nullptr;
    std::string path_, failure_;
    std::vector<uint32_t> rows_;
    uint32_t tick0_ = 0;
    uint64_t period_ns_ = 0;
    bool fresh_ = true;
};

class VcdWriter : public TraceFile {
public:
    // False with `error` set when the file cannot be created.
    bool open(const std::string &path, const std::vector<uint32_t> &rows, uint32_t tick0, uint64_t period_ns,
              std::string &error, bool append = false);
    void sample(const Sample &s) override;
    void close() override;
    ~VcdWriter() override { close(); }

private:
    bool open_again(std::string &error) override;
    std::string encode(uint32_t row, const uint8_t *bytes) const;
    std::vector<std::string> ids_, last_;
    std::string save_path_, vcd_path_;
    uint64_t unit_ns_ = 1;  // the time scale
    uint64_t first_time_ = 0, last_time_ = 0;  // in units of the time scale
    bool first_ = true;
};

class CsvWriter : public TraceFile {
public:
    bool open(const std::string &path, const std::vector<uint32_t> &rows, uint32_t tick0, uint64_t period_ns,
              std::string &error, bool append = false);
    void sample(const Sample &s) override;
    void close() override;
    ~CsvWriter() override { close(); }

private:
    bool open_again(std::string &error) override;
};

}  // namespace host
