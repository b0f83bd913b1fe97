// Compiled with the signal library's include folders only: the plug-in's headers lie the
// wrong way and must not be found.
#include "plugin/parameters.h"

int qor_include_probe_wrong_way() { return 0; }
