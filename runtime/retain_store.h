// retain_store.h - internal hooks of the retain store (plc_main_retain.cpp).
#pragma once

namespace plc::retain {

// Tests only: the next allocation of the identifier's bytes fails, as it
// would when the heap is exhausted.
void fail_next_hash_allocation();

}  // namespace plc::retain
