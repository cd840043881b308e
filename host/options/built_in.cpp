// built_in.cpp - the optional parts of this build (the PLC_HOST_HAVE_...
// definitions come from host/CMakeLists.txt, one for each part found).
#include "built_in.h"

namespace host {

bool built_in(Feature feature) {
    switch (feature) {
#if defined(PLC_HOST_HAVE_MODBUS)
        case Feature::modbus: return true;
#endif
#if defined(PLC_HOST_HAVE_WEB)
        case Feature::web: return true;
#endif
#if defined(PLC_HOST_HAVE_MQTT)
        case Feature::mqtt: return true;
#endif
#if defined(PLC_HOST_HAVE_RECORDS)
        case Feature::records: return true;
#endif
#if defined(PLC_HOST_HAVE_OPCUA)
        case Feature::opcua: return true;
#endif
#if defined(PLC_HOST_HAVE_AUDIT)
        case Feature::audit: return true;
#endif
        default: return false;
    }
}

const char *feature_name(Feature feature) {
    switch (feature) {
        case Feature::modbus: return "the Modbus server";
        case Feature::web: return "the web front end";
        case Feature::mqtt: return "MQTT";
        case Feature::records: return "alarms and history";
        case Feature::opcua: return "the OPC UA gateway";
        case Feature::audit: return "users and the audit trail";
    }
    return "?";
}

const char *missing_because(Feature feature) {
#if defined(_WIN32)
    switch (feature) {
        case Feature::modbus: return "no libmodbus is built for Windows";
        case Feature::web: return "not built for Windows";
        case Feature::mqtt: return "no libmosquitto is built for Windows";
        case Feature::records: return "no SQLite is built for the Windows cross build";
        case Feature::opcua: return "its supervisor is not built for Windows";
        case Feature::audit: return "no libsodium or SQLite is built for Windows";
    }
#else
    switch (feature) {
        case Feature::modbus: return "libmodbus was missing at build time: apt-get install libmodbus-dev";
        case Feature::web: return "its libraries were missing at build time: apt-get install libboost-dev libsodium-dev nlohmann-json3-dev";
        case Feature::mqtt: return "libmosquitto was missing at build time: apt-get install libmosquitto-dev nlohmann-json3-dev";
        case Feature::records: return "SQLite was missing at build time: apt-get install libsqlite3-dev";
        case Feature::opcua: return "it needs the web front end and npm at build time: apt-get install npm";
        case Feature::audit: return "libsodium or SQLite was missing at build time: apt-get install libsodium-dev libsqlite3-dev";
    }
#endif
    return "?";
}

std::string not_built_in_text(const std::string &asked_by, Feature feature) {
    return asked_by + ": this plc-host is built without " + feature_name(feature) + " (" + missing_because(feature) + ")";
}

}  // namespace host
