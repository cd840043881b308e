// The walk of the front ends' phases around the runtime (core/front_end.h):
// whichever phase fails, what was reached is walked back in the one order
// of the normal stop: front ends stopped in reverse, then the runtime, then
// each finished in reverse.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "front_end.h"

namespace {

using Events = std::vector<std::string>;

struct Recorder final : host::RuntimePhases {
    Events events;
    bool fail_start = false;
    bool start(std::string &error) override {
        events.push_back("runtime start");
        if (fail_start) error = "runtime failed";
        return !fail_start;
    }
    void stop() override { events.push_back("runtime stop"); }
};

class Fake final : public host::FrontEnd {
public:
    Fake(std::string name, Events &events, std::string fails_in = {}, int status = 1)
        : name_(std::move(name)), events_(events), fails_in_(std::move(fails_in)), status_(status) {}
    std::string name() const override { return name_; }
    bool prepare(std::string &error) override { return phase("prepare", error); }
    bool serve(std::string &error) override { return phase("serve", error); }
    void stop() override { events_.push_back(name_ + " stop"); }
    void finish() override { events_.push_back(name_ + " finish"); }
    int failure_status() const override { return status_; }
    std::string status() const override { return name_ == "a" ? "3 requests" : ""; }

private:
    bool phase(const std::string &which, std::string &error) {
        events_.push_back(name_ + " " + which);
        if (fails_in_ != which) return true;
        error = name_ + " failed";
        return false;
    }
    std::string name_;
    Events &events_;
    std::string fails_in_;
    int status_;
};

struct Case {
    const char *failing;  // "a", "b" or "runtime"; empty: nothing fails
    const char *phase;    // "prepare" or "serve"
    Events expected;
};

TEST(HostFrontEnds, EveryFailureWalksBackInTheOrderOfTheNormalStop) {
    const std::vector<Case> cases = {
        {"", "", {"a prepare", "b prepare", "runtime start", "a serve", "b serve", "b stop", "a stop",
                  "runtime stop", "between", "b finish", "a finish"}},
        {"a", "prepare", {"a prepare", "a stop", "a finish"}},
        {"b", "prepare", {"a prepare", "b prepare", "b stop", "a stop", "b finish", "a finish"}},
        {"runtime", "", {"a prepare", "b prepare", "runtime start", "b stop", "a stop", "b finish", "a finish"}},
        {"a", "serve", {"a prepare", "b prepare", "runtime start", "a serve", "b stop", "a stop", "runtime stop",
                        "b finish", "a finish"}},
        {"b", "serve", {"a prepare", "b prepare", "runtime start", "a serve", "b serve", "b stop", "a stop",
                        "runtime stop", "b finish", "a finish"}},
    };
    for (const Case &c : cases) {
        const std::string failing = c.failing;
        SCOPED_TRACE(failing + " fails in " + c.phase);
        Recorder runtime;
        runtime.fail_start = failing == "runtime";
        host::FrontEnds list;
        list.add(std::make_unique<Fake>("a", runtime.events, failing == "a" ? c.phase : "", 2));
        Fake b("b", runtime.events, failing == "b" ? c.phase : "");
        list.add(b);  // owned by the caller, as the terminal is
        std::string error;
        int status = 0;
        const bool started = list.start(runtime, error, status);
        EXPECT_EQ(started, failing.empty());
        if (!started) {
            EXPECT_EQ(error, failing + " failed");
            EXPECT_EQ(status, failing == "a" ? 2 : 1);
        }
        // After a failed start the stop does nothing more; after a good one
        // it is the whole walk back, and a second stop adds nothing.
        list.stop(runtime, [&] { runtime.events.push_back("between"); });
        list.stop(runtime, [&] { runtime.events.push_back("between"); });
        EXPECT_EQ(runtime.events, c.expected);
    }
}

TEST(HostFrontEnds, StatusLinesOfThosePreparedNamedByTheirFrontEnd) {
    Recorder runtime;
    host::FrontEnds list;
    list.add(std::make_unique<Fake>("a", runtime.events));
    list.add(std::make_unique<Fake>("b", runtime.events));
    EXPECT_TRUE(list.status_lines().empty()) << "nothing prepared yet";
    std::string error;
    int status = 0;
    ASSERT_TRUE(list.start(runtime, error, status));
    EXPECT_EQ(list.status_lines(), std::vector<std::string>{"a: 3 requests"}) << "b has nothing to say";
    list.stop(runtime, [] {});
}

}  // namespace
