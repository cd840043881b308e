// GoogleTest and the standard headers most test files include, precompiled
// once per test program (tests/CMakeLists.txt). Every test file still
// includes what it uses; a build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON
// shows a missing include. A C file of a test program gets none of them.
#pragma once
#ifdef __cplusplus
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#endif
