#pragma once
#include "runtime_thing.h"  // upward: the model may use nothing
