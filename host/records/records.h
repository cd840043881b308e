// records.h - what plc-host keeps beside the core: the alarms and the
// history, started before the runtime (so they see its first samples) and
// stopped after the front ends. The RecordsAccess the front ends reach.
#pragma once

#include <memory>

#include "alarm_manager.h"
#include "history_recorder.h"
#include "records_access.h"
#include "records_settings.h"

namespace host::records {

class Records final : public RecordsAccess {
public:
    using Say = std::function<void(const std::string &line)>;
    // Paths of the databases are taken in `workdir` when relative.
    Records(HostRuntime &runtime, const RecordsSettings &settings, const std::string &workdir, Say say);
    ~Records() override;

    bool start(std::string &error);
    void stop();

    CommandResult ack(const Origin &who, std::string_view name_or_all) override;
    CommandResult shelve(const Origin &who, std::string_view name, int64_t for_ms) override;
    std::vector<AlarmView> alarms() const override;
    std::vector<AlarmTransition> alarm_history(int64_t from_ms, int64_t to_ms, std::size_t limit) const override;
    uint64_t subscribe_alarms(TransitionSubscriber subscriber) override;
    void unsubscribe_alarms(uint64_t id) override;
    bool history(std::string_view name, int64_t from_ms, int64_t to_ms, std::size_t points,
                 std::vector<HistoryPoint> &out, std::string &error) const override;

    const HistoryRecorder *historian() const { return history_.get(); }

private:
    std::unique_ptr<AlarmManager> alarms_;
    std::unique_ptr<HistoryRecorder> history_;
};

// The path of a database file named in the configuration (a PostgreSQL URL
// as it is).
std::string database_path(const std::string &file, const std::string &workdir);
// Where the history is kept, and the alarm journal: beside the history on a
// PostgreSQL server, else in its own file.
StoreLocation history_location(const HistorySettings &history, const std::string &plc_id, const std::string &workdir);
StoreLocation alarm_location(const RecordsSettings &settings, const std::string &plc_id, const std::string &workdir);

}  // namespace host::records

#include "front_end.h"

namespace host::records {

// The records in the walk of front ends (core/front_end.h): prepared first,
// so that they see the runtime's first samples and every other front end
// finds them (records_access) when it serves; finished last, after the
// runtime stopped, so that its last samples are evaluated and stored.
std::unique_ptr<FrontEnd> make_records_front_end(HostRuntime &runtime, const RecordsSettings &settings,
                                                 const std::string &workdir, LineSink say_error);

}  // namespace host::records
