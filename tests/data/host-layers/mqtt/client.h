#pragma once
#include "runtime_thing.h"
