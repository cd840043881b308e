// records_front_end.cpp - the records in the walk of front ends (records.h).
#include "records.h"

namespace host::records {

namespace {

// Ties the life of the published records pointer to that of the running records: prepare() sets it
// after a successful start, finish() clears it before the stop.
class RecordsFrontEnd final : public FrontEnd {
public:
    RecordsFrontEnd(HostRuntime &runtime, const RecordsSettings &settings, const std::string &workdir, LineSink say)
        : records_(runtime, settings, workdir, std::move(say)) {}
    ~RecordsFrontEnd() override { finish(); }

    std::string name() const override { return "records"; }
    // Empty when no history is configured, even if alarms are running.
    std::string status() const override {
        const HistoryRecorder *h = records_.historian();
        if (!h) return {};
        return "history: " + std::to_string(h->rows_stored()) + " rows stored, " + std::to_string(h->rows_dropped()) +
               " dropped";
    }
    bool prepare(std::string &error) override {
        if (!records_.start(error)) return false;
        set_records_access(&records_);
        // Set last, so that after a failed start finish() has nothing to undo.
        started_ = true;
        return true;
    }
    void finish() override {
        if (!started_) return;
        // Cleared first, so the destructor's call does nothing after an explicit finish(). Without
        // one, the destructor's body still runs before `records_` is destroyed, and the pointer is
        // withdrawn in time.
        started_ = false;
        set_records_access(nullptr);  // every other front end has stopped by now
        records_.stop();
    }

private:
    Records records_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<FrontEnd> make_records_front_end(HostRuntime &runtime, const RecordsSettings &settings,
                                                 const std::string &workdir, LineSink say_error) {
    return std::make_unique<RecordsFrontEnd>(runtime, settings, workdir, std::move(say_error));
}

}  // namespace host::records
