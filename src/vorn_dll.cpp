// Library entry points. All real initialisation happens in static constructors and on first use.
#include "vorn/detail/vorn_config.h"

extern "C" {

int vorn_initialize() { return 0; }
int vorn_cleanup() { return 0; }
int vorn_checked_initialize() { return 0; }

}
