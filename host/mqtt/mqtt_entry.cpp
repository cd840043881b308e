// mqtt_entry.cpp - the MQTT front end behind the FrontEnd phases.
#include "mqtt_entry.h"

#include <utility>

#include "mqtt_front_end.h"

namespace host {

namespace {

// "mqtt://user:secret@host:1883" -> "mqtt://host:1883": no secret in a status.
std::string without_credentials(const std::string &url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = url.find('@', start);
    const std::size_t slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

class MqttFrontEnd final : public FrontEnd {
public:
    MqttFrontEnd(HostRuntime &runtime, const MqttSettings &s, LineSink say)
        : client_(runtime,
                  mqtt::Settings{s.url, s.ca_file, s.prefix, s.rate_hz, s.commands,
                                 mqtt::payload_format(s.format).value_or(mqtt::PayloadFormat::json), s.qos, s.batch,
                                 mqtt::VarSettings{s.exclude, s.var_rate, s.deadband}, s.host_version,
                                 s.format == "sparkplug", s.group, s.edge_node, s.role,
                                 s.require_credentials, s.users_file},
                  std::move(say)),
          url_(without_credentials(s.url)) {}

    std::string name() const override { return "mqtt"; }
    std::string endpoint() const override { return url_; }

    bool prepare(std::string &error) override {
        if (client_.attach(error)) return true;
        status_ = 2;
        return false;
    }
    bool serve(std::string &error) override {
        status_ = 1;
        return client_.start(error);
    }
    void stop() override { client_.stop(); }
    int failure_status() const override { return status_; }

private:
    mqtt::FrontEnd client_;
    std::string url_;
    int status_ = 1;
};

}  // namespace

std::unique_ptr<FrontEnd> make_mqtt_front_end(HostRuntime &runtime, const MqttSettings &settings, LineSink say) {
    return std::make_unique<MqttFrontEnd>(runtime, settings, std::move(say));
}

}  // namespace host
