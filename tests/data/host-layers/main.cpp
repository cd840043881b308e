#include "mqtt_api.h"
#include "value.h"
#include "opts.h"
