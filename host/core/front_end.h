// front_end.h - what every front end of plc-host implements, and the walk
// of their phases around the runtime's start and stop.
//
// A front end turns its protocol into the core's commands and the core's
// events into its protocol. Its life has four phases, each called once at
// most, on the main thread, in this order:
//
//   prepare  before the runtime starts: bind a port (so that a busy one is
//            refused before anything runs), attach subscribers (so that the
//            start's own log messages reach it);
//   serve    once the runtime runs: start answering;
//   stop     before the runtime stops: answer no more; every thread the
//            front end started is joined;
//   finish   after the runtime stopped: give back what it holds (the
//            terminal its screen).
//
// A front end whose prepare (or serve) failed has its stop and finish called
// all the same, so that it releases what it took before failing; both must
// therefore be safe after any earlier phase, or none.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

// Where a front end says its lines (the terminal's output): any thread.
using LineSink = std::function<void(const std::string &line)>;

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // "modbus", "web", ...: the name users give the front end.
    virtual std::string name() const = 0;
    // Where it serves ("127.0.0.1:1502", a broker's URL), empty when nowhere.
    virtual std::string endpoint() const { return {}; }
    // One line for `stats`, /api/status and the summary, empty when it has
    // nothing to say. Any thread, between prepare and the list's end.
    virtual std::string status() const { return {}; }

    // False with `error` set when the front end cannot run: plc-host stops.
    virtual bool prepare(std::string &error) { (void)error; return true; }
    virtual bool serve(std::string &error) { (void)error; return true; }
    virtual void stop() {}
    virtual void finish() {}

    // The exit status plc-host ends with when this front end failed.
    virtual int failure_status() const { return 1; }
};

// The runtime as the walk sees it: started after every prepare, stopped
// after every stop and before every finish.
struct RuntimePhases {
    virtual ~RuntimePhases() = default;
    virtual bool start(std::string &error) = 0;
    virtual void stop() = 0;
};

// The front ends of one run, in the order they are prepared and served;
// they are stopped, finished and destroyed in the reverse order.
class FrontEnds {
public:
    FrontEnds() = default;
    FrontEnds(const FrontEnds &) = delete;
    FrontEnds &operator=(const FrontEnds &) = delete;
    ~FrontEnds();

    // Takes ownership (destroyed in the reverse order of adding), or adds
    // one the caller owns and keeps alive as long as the list.
    void add(std::unique_ptr<FrontEnd> front_end);
    void add(FrontEnd &front_end) { list_.push_back(&front_end); }
    const std::vector<FrontEnd *> &list() const { return list_; }
    // "modbus: 12 requests ...", one per front end with a status line, of
    // those prepared. Any thread.
    std::vector<std::string> status_lines() const;

    // Prepare each, start the runtime, serve each. On the first failure the
    // phases are walked back as in a normal stop (the ones reached are
    // stopped in reverse, the runtime stopped if it started, every one
    // finished in reverse) and false is returned with `error` and `status`
    // set. Call once.
    bool start(RuntimePhases &runtime, std::string &error, int &status);
    // The normal stop: stop each in reverse, stop the runtime, then
    // `between` (what is said once the runtime stopped and before the
    // screen is given back), then finish each in reverse. Safe to call after
    // a failed start (it does nothing then) and more than once.
    template <typename Between> void stop(RuntimePhases &runtime, Between &&between) {
        if (!stop_serving(runtime)) return;
        between();
        finish_all();
    }

private:
    bool stop_serving(RuntimePhases &runtime);
    void finish_all();

    std::vector<FrontEnd *> list_;
    std::vector<std::unique_ptr<FrontEnd>> owned_;
    std::atomic<std::size_t> reached_{0};  // written by the main thread, read by status_lines
    bool started_ = false, runtime_started_ = false, stopped_ = false;
};

}  // namespace host
