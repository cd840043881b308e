// records.cpp - the alarms and the history together (records.h).
#include "records.h"

#include <filesystem>

namespace host::records {

// The URL test comes first, since path handling would take a URL for a relative path and put
// `workdir` before it. With workdir "/var/plc", "h.db" becomes "/var/plc/h.db" and "/data/h.db"
// stays. With an empty workdir a relative path is left to the process's current directory.
std::string database_path(const std::string &file, const std::string &workdir) {
    if (is_postgres_url(file)) return file;
    std::filesystem::path p = file;
    if (p.is_relative() && !workdir.empty()) p = std::filesystem::path(workdir) / p;
    return p.string();
}

// An empty password file has to stay empty: joined to `workdir` it would name the directory itself
// and no longer mean that none is set.
StoreLocation history_location(const HistorySettings &history, const std::string &plc_id, const std::string &workdir) {
    return {database_path(history.database, workdir), plc_id,
            history.password_file.empty() ? std::string() : database_path(history.password_file, workdir)};
}

// A PostgreSQL URL in the history settings counts only while the history is on; otherwise the
// alarms' own database setting decides.
StoreLocation alarm_location(const RecordsSettings &settings, const std::string &plc_id, const std::string &workdir) {
    // A fleet's server keeps the alarm journal beside the history.
    if (settings.history.on && is_postgres_url(settings.history.database))
        return history_location(settings.history, plc_id, workdir);
    return {database_path(settings.alarm_database, workdir), plc_id};
}

// A part that is not configured stays a null pointer, which the methods below test before they
// forward a call. Nothing runs until start().
Records::Records(HostRuntime &runtime, const RecordsSettings &settings, const std::string &workdir, Say say) {
    const std::string &plc_id = runtime.options().plc_id;
    if (!settings.alarms.empty())
        alarms_ = std::make_unique<AlarmManager>(runtime, settings.alarms, alarm_location(settings, plc_id, workdir), say);
    if (settings.history.on)
        history_ = std::make_unique<HistoryRecorder>(runtime, settings.history,
                                                     history_location(settings.history, plc_id, workdir), say);
}

Records::~Records() { stop(); }

bool Records::start(std::string &error) {
    if (alarms_ && !alarms_->start(error)) return false;
    // The alarms are already running here, so they are stopped again: a false return leaves
    // neither part started.
    if (history_ && !history_->start(error)) {
        if (alarms_) alarms_->stop();
        return false;
    }
    return true;
}

// The reverse of the starting order. The destructor calls this too, so the stop() of both parts
// has to bear being called twice, or without a start.
void Records::stop() {
    if (history_) history_->stop();
    if (alarms_) alarms_->stop();
}

namespace {
CommandResult no_alarms() { return CommandResult::error(Status::refused, "no alarms are configured ([[alarm]])"); }
}  // namespace

CommandResult Records::ack(const Origin &who, std::string_view name_or_all) {
    return alarms_ ? alarms_->ack(who, name_or_all) : no_alarms();
}
CommandResult Records::shelve(const Origin &who, std::string_view name, int64_t for_ms) {
    return alarms_ ? alarms_->shelve(who, name, for_ms) : no_alarms();
}
// An empty list can mean that no alarms are configured as well as that there is nothing to report.
std::vector<AlarmView> Records::alarms() const { return alarms_ ? alarms_->alarms() : std::vector<AlarmView>{}; }
std::vector<AlarmTransition> Records::alarm_history(int64_t from_ms, int64_t to_ms, std::size_t limit) const {
    return alarms_ ? alarms_->history(from_ms, to_ms, limit) : std::vector<AlarmTransition>{};
}
// Without alarms the subscriber is dropped and the id is 0, which unsubscribe_alarms() then
// ignores.
uint64_t Records::subscribe_alarms(TransitionSubscriber subscriber) {
    return alarms_ ? alarms_->subscribe(std::move(subscriber)) : 0;
}
void Records::unsubscribe_alarms(uint64_t id) {
    if (alarms_) alarms_->unsubscribe(id);
}
bool Records::history(std::string_view name, int64_t from_ms, int64_t to_ms, std::size_t points,
                      std::vector<HistoryPoint> &out, std::string &error) const {
    if (!history_) {
        error = "no history is recorded ([history])";
        return false;
    }
    return history_->query(name, from_ms, to_ms, points, out, error);
}

}  // namespace host::records
