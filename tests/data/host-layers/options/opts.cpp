#include "mqtt_api.h"
#include "client.h"  // private to mqtt/
