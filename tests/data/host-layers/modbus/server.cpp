#include "runtime_thing.h"
#include "../mqtt/client.h"  // a path around the layers
#include "client.h"  // another front end
