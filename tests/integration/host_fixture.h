// host_fixture.h - the GoogleTest fixture of the host front-end tests: a work
// directory of the test's own, a mosquitto broker on a free loopback port
// when the test asks for one, and plc-host runs with front ends in the
// background, their output in the work directory.
//
//   class HostMqtt : public host_test::HostFixture {};
//   TEST_F(HostMqtt, Something) {
//       SKIP_WITHOUT_MQTT_PEERS();
//       ASSERT_BROKER();                                     // mosquitto, or the test fails with its log
//       Watcher watch = watcher("plc-veldra/#", 6);          // paho-mqtt, writes what it sees
//       ASSERT_TRUE(watch.wait_subscribed());
//       Process host = start_host({"run", "--for", "4s", "--mqtt", broker().url()});
//       ASSERT_TRUE(wait_for_output("mqtt: connected"));    // an event, bounded only against a hang
//       EXPECT_EQ(host.stop(0, 30s), 0) << output_of();
//   }
//   ModbusHost host(args, dir());                           // Modbus: waits for its port (modbus_host.h)
//
// Order of the ends: processes a test holds end with the test body; the
// broker then; the work directory last, so nothing writes into a removed one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "modbus_host.h"
#include "mqtt_broker.h"
#include "temp_workdir.h"

namespace host_test {

class HostFixture : public ::testing::Test {
protected:
    // The test's work directory (also the current directory while it runs).
    const std::filesystem::path &dir() const { return workdir_.path(); }

    // Starts mosquitto in dir() (`extra`: lines for its config file); whether
    // it opened its port. broker() is the one started; broker_log() what it said.
    bool start_broker(const std::string &extra = "allow_anonymous true\n") {
        broker_.emplace(dir(), extra);
        return broker_->started();
    }
    mqtt_test::Broker &broker() { return *broker_; }
    std::string broker_log() const { return read_file(dir() / "mosquitto.err"); }

#if defined(PLC_TEST_HAVE_MQTT_WATCHER)
    // A watcher of `topic` on the broker for `seconds`, writing to dir()/NAME.jsonl.
    mqtt_test::Watcher watcher(const std::string &topic, double seconds, const std::string &name = "watch") {
        return mqtt_test::Watcher(broker().port(), topic, seconds, dir(), name);
    }
#endif

    // `plc-host ARGS` in the background in `work` (default dir()); what it
    // prints goes to dir()/NAME.out and NAME.err.
    Process start_host(const std::vector<std::string> &args, const std::string &name = "plc-host",
                       const std::filesystem::path &work = {}) const {
        std::vector<std::string> argv{PLC_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv, work.empty() ? dir() : work, dir() / (name + ".out"), dir() / (name + ".err"));
    }
    // What the run called `name` printed so far, standard output then error.
    std::string output_of(const std::string &name = "plc-host") const {
        return read_file(dir() / (name + ".out")) + read_file(dir() / (name + ".err"));
    }
    // Waits until the run called `name` printed `text`; false after `limit`,
    // which only a hang reaches.
    bool wait_for_output(const std::string &text, const std::string &name = "plc-host",
                         std::chrono::seconds limit = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_of(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    plc_test::TempWorkdir workdir_;
    std::optional<mqtt_test::Broker> broker_;
};

// In a HostFixture test: starts the broker, or fails the test with its log.
#define ASSERT_BROKER(...) ASSERT_TRUE(start_broker(__VA_ARGS__)) << broker_log()

}  // namespace host_test
