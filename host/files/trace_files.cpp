// trace_files.cpp - VCD and CSV writers.
#include "trace_files.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <map>

#include <sys/stat.h>

#include "gtkwave_save.h"
#include "host_platform.h"
#include "iec_values.h"
#include "variable_names.h"

namespace host {

namespace {

// VCD identifier codes: printable characters '!'..'~', base 94.
std::string vcd_id(std::size_t n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    return id;
}

// Value of `row` in the sample, or null when the row is not in it.
const uint8_t *value_of(const Sample &s, uint32_t row) {
    for (std::size_t i = 0; i < s.rows.size(); ++i)
        if (s.rows[i] == row) return s.values[i];
    return nullptr;
}

}  // namespace

int vcd_width(uint32_t code) {
    switch (code % TYPE_REFERENCE_OFFSET) {
    case TYPE_BOOL: return 1;
    case TYPE_SINT: return 8;
    default: return 64;
    }
}

bool TraceFile::create(const std::string &path, const std::vector<uint32_t> &rows, uint32_t tick0, uint64_t period_ns,
                       std::string &error, bool append) {
    file_ = std::fopen(path.c_str(), append ? "a" : "w");
    if (!file_) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    fresh_ = !append || (fstat(fileno(file_), &st) == 0 && st.st_size == 0);
    path_ = path;
    rows_ = rows;
    tick0_ = tick0;
    period_ns_ = period_ns;
    return true;
}

bool TraceFile::path_names_open_file() const {
    if (!file_) return false;
    struct stat named {}, open {};
    if (stat(path_.c_str(), &named) != 0 || fstat(fileno(file_), &open) != 0) return false;
#if defined(_WIN32)
    // No inode numbers: a file moved away is told by the name alone.
    return named.st_size >= open.st_size && named.st_mtime == open.st_mtime;
#else
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
#endif
}

bool TraceFile::reopen(std::string &error) {
    if (path_names_open_file()) {
        // Not moved: nothing of it may be lost, so it simply goes on.
        std::fflush(file_);
        return true;
    }
    close();
    if (!failure_.empty()) error = failure_;
    failure_.clear();
    return open_again(error);
}

// A write that failed on the way (a full disk, a file-size limit) leaves
// the stream's error indicator set; the flush and close report the rest.
void TraceFile::close_file() {
    bool failed = std::ferror(file_) != 0;
    int error = failed ? errno : 0;
    if (std::fflush(file_) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (std::fclose(file_) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    file_ = nullptr;
    if (failed) failure_ = "writing " + path_ + " failed: " + std::strerror(error ? error : EIO);
}

bool VcdWriter::open_again(std::string &error) {
    const std::string path = path_;
    const std::vector<uint32_t> rows = rows_;
    return open(path, rows, tick0_, period_ns_, error, true);
}

bool VcdWriter::open(const std::string &path, const std::vector<uint32_t> &rows, uint32_t tick0, uint64_t period_ns,
                     std::string &error, bool append) {
    if (!create(path, rows, tick0, period_ns, error, append)) return false;
    ids_.clear();
    first_ = true;
    const char *unit = "1 ns";
    if (period_ns % 1'000'000 == 0) unit_ns_ = 1'000'000, unit = "1 ms";
    else if (period_ns % 1'000 == 0) unit_ns_ = 1'000, unit = "1 us";
    // The save file now, for the first five seconds (a dump cut short by a
    // crash still opens with its signals); without it, no dump either.
    vcd_path_ = path;
    save_path_ = gtkwave_save_path(path);
    uint64_t five_s = 5'000'000'000 / unit_ns_;
    if (!write_gtkwave_save(save_path_, gtkwave_save_text(vcd_path_, rows, 0, five_s), error)) {
        close_file();
        if (fresh_) std::remove(path.c_str());
        return false;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) ids_.push_back(vcd_id(i));
    last_.assign(rows_.size(), "");
    if (!fresh_) return true;  // the file has its header: the values follow it
    std::time_t now = std::time(nullptr);
    char date[64];
    std::tm local = platform::local_time(now);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(file_, "$date %s $end\n$version plc-host $end\n$timescale %s $end\n", date, unit);
    std::fprintf(file_, "$scope module %s $end\n", std::string(vcd_root_scope).c_str());
    // Program variables first, then one scope per block instance (FB.VAR).
    std::map<std::string, std::vector<std::size_t>> scopes;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        std::string_view name = variables[rows_[i]].name;
        auto dot = name.find('.');
        if (dot == std::string_view::npos)
            std::fprintf(file_, "$var wire %d %s %s $end\n", vcd_width(variables[rows_[i]].type_code), ids_[i].c_str(),
                         std::string(name).c_str());
        else
            scopes[std::string(name.substr(0, dot))].push_back(i);
    }
    for (auto &[scope, members] : scopes) {
        std::fprintf(file_, "$scope module %s $end\n", scope.c_str());
        for (std::size_t i : members) {
            std::string_view name = variables[rows_[i]].name;
            std::fprintf(file_, "$var wire %d %s %s $end\n", vcd_width(variables[rows_[i]].type_code),
                         ids_[i].c_str(), std::string(name.substr(name.find('.') + 1)).c_str());
        }
        std::fprintf(file_, "$upscope $end\n");
    }
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
    return true;
}

std::string VcdWriter::encode(uint32_t row, const uint8_t *bytes) const {
    uint32_t code = variables[row].type_code;
    if (code % TYPE_REFERENCE_OFFSET == TYPE_BOOL) return bytes[0] ? "1" : "0";
    uint64_t v;
    int width = vcd_width(code);
    if (width == 8) v = bytes[0];
    else v = static_cast<uint64_t>(time_value_ns(bytes));
    std::string s = "b";
    bool leading = true;  // VCD vectors may drop leading zeros
    for (int bit = width - 1; bit >= 0; --bit) {
        bool one = (v >> bit) & 1;
        if (one) leading = false;
        if (!leading || bit == 0) s += one ? '1' : '0';
    }
    return s + " ";
}

void VcdWriter::sample(const Sample &s) {
    if (!file_) return;
    uint64_t t = time_ns(s.tick) / unit_ns_;
    if (!first_ && t <= last_time_) return;  // time must grow
    std::string changes;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const uint8_t *v = value_of(s, rows_[i]);
        // A row no longer traced has no value from here on: unknown (x), so
        // that the dump does not show its last value as if still sampled.
        std::string e = v ? encode(rows_[i], v) : vcd_width(variables[rows_[i]].type_code) == 1 ? "x" : "bx ";
        if (e == last_[i]) continue;
        last_[i] = e;
        changes += e + ids_[i] + "\n";
    }
    if (first_) {
        std::fprintf(file_, "#%" PRIu64 "\n$dumpvars\n%s$end\n", t, changes.c_str());
        first_ = false;
        first_time_ = t;
    } else if (!changes.empty()) {
        std::fprintf(file_, "#%" PRIu64 "\n%s", t, changes.c_str());
    }
    last_time_ = t;
}

void VcdWriter::close() {
    if (!file_) return;
    // A last time stamp, so that the values of the final stretch have a length.
    uint64_t end = last_time_ + period_ns_ / unit_ns_;
    if (!first_) std::fprintf(file_, "#%" PRIu64 "\n", end);
    close_file();
    // Zoomed to the whole dump now that its end is known. Should this fail,
    // the save file written at the start stays: it shows the same signals.
    std::string error;
    if (!first_) write_gtkwave_save(save_path_, gtkwave_save_text(vcd_path_, rows_, first_time_, end), error);
}

bool CsvWriter::open_again(std::string &error) {
    const std::string path = path_;
    const std::vector<uint32_t> rows = rows_;
    return open(path, rows, tick0_, period_ns_, error, true);
}

bool CsvWriter::open(const std::string &path, const std::vector<uint32_t> &rows, uint32_t tick0, uint64_t period_ns,
                     std::string &error, bool append) {
    if (!create(path, rows, tick0, period_ns, error, append)) return false;
    if (!fresh_) return true;
    std::fprintf(file_, "tick,time_ms");
    for (uint32_t row : rows_) std::fprintf(file_, ",%s", std::string(variables[row].name).c_str());
    std::fprintf(file_, "\n");
    return true;
}

void CsvWriter::sample(const Sample &s) {
    if (!file_) return;
    uint64_t t = time_ns(s.tick);
    std::fprintf(file_, "%u,%" PRIu64 ".%03u", s.tick, t / 1'000'000, static_cast<unsigned>(t % 1'000'000 / 1000));
    for (uint32_t row : rows_) {
        const uint8_t *v = value_of(s, row);
        std::fputc(',', file_);
        if (!v) continue;
        uint32_t code = variables[row].type_code % TYPE_REFERENCE_OFFSET;
        if (code == TYPE_BOOL) std::fprintf(file_, "%d", v[0] ? 1 : 0);
        else if (code == TYPE_SINT) std::fprintf(file_, "%d", static_cast<int8_t>(v[0]));
        else {
            int64_t ns = time_value_ns(v);
            std::fprintf(file_, "%s%" PRId64 ".%06" PRId64, ns < 0 ? "-" : "", (ns < 0 ? -ns : ns) / 1'000'000,
                         (ns < 0 ? -ns : ns) % 1'000'000);
        }
    }
    std::fputc('\n', file_);
}

void CsvWriter::close() {
    if (!file_) return;
    close_file();
}

}  // namespace host
