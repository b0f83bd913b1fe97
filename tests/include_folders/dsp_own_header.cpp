// Compiled with the signal library's include folders only: its own headers are found.
#include "dsp/chamber.h"

int qor_include_probe_own() { return int(qor::dsp::max_chamber_sections); }
