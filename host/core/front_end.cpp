// front_end.cpp - the walk of the front ends' phases around the runtime.
//
// Main thread only, but for status_lines (any thread: the list is fixed
// before the walk starts, and `reached_` only grows). `reached_` counts the
// front ends whose prepare was called (the failing one included): those,
// and only those, are stopped and finished, so a front end never sees stop
// or finish before prepare.
#include "front_end.h"

#include <utility>

namespace host {

FrontEnds::~FrontEnds() {
    while (!owned_.empty()) owned_.pop_back();  // the reverse of the order they were added
}

void FrontEnds::add(std::unique_ptr<FrontEnd> front_end) {
    list_.push_back(front_end.get());
    owned_.push_back(std::move(front_end));
}

bool FrontEnds::start(RuntimePhases &runtime, std::string &error, int &status) {
    started_ = true;
    const auto walk_back = [&](const FrontEnd &failed) {
        status = failed.failure_status();
        stop_serving(runtime);
        finish_all();
        return false;
    };
    for (FrontEnd *f : list_) {
        ++reached_;
        if (!f->prepare(error)) return walk_back(*f);
    }
    if (!runtime.start(error)) {
        status = 1;
        stop_serving(runtime);
        finish_all();
        return false;
    }
    runtime_started_ = true;
    for (FrontEnd *f : list_)
        if (!f->serve(error)) return walk_back(*f);
    return true;
}

std::vector<std::string> FrontEnds::status_lines() const {
    std::vector<std::string> lines;
    const std::size_t reached = reached_.load();
    for (std::size_t i = 0; i < reached; ++i)
        if (std::string line = list_[i]->status(); !line.empty()) lines.push_back(list_[i]->name() + ": " + line);
    return lines;
}

bool FrontEnds::stop_serving(RuntimePhases &runtime) {
    if (!started_ || stopped_) return false;
    stopped_ = true;
    for (std::size_t i = reached_; i-- > 0;) list_[i]->stop();
    if (runtime_started_) runtime.stop();
    return true;
}

void FrontEnds::finish_all() {
    for (std::size_t i = reached_; i-- > 0;) list_[i]->finish();
}

}  // namespace host
