// service_entry.h - the systemd notifier as a front end of plc-host: ready
// after the first cycle, the watchdog pinged while cycles advance, a STATUS=
// line, STOPPING=1 at the stop. Silent when systemd does not listen.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "front_end.h"
#include "host_runtime.h"

namespace host {

// `status_line`: the STATUS= text, asked on the notifier's thread.
std::unique_ptr<FrontEnd> make_service_notifier(HostRuntime &runtime, std::function<std::string()> status_line);

}  // namespace host
