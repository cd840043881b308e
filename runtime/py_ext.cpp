// py_ext.cpp - the Python request exchange.
// (Placeholder hooks until the Python bridge lands.)
#include "runtime.h"

extern "C" {
int __init_py_ext(int, char **) { return 0; }
void __cleanup_py_ext(void) {}
void __retrieve_py_ext(void) {}
void __publish_py_ext(void) {}
}
