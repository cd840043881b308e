// posix_sync.h - what the pthread primitives of posix_sync.cpp share with the
// posix and sim backends.
#pragma once

namespace plc::platform {

// Records the error number that error_number() reports for this thread.
void set_error_number(int err);

}  // namespace plc::platform
