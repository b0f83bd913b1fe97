// What the preset bar shows of the preset list: the category list and the entry labels.
#pragma once

#include <string>
#include <vector>

#include "plugin/presets.h"

namespace qor::editor {

// The entries' categories in list order, each once (two spellings that differ only in the
// case of ASCII letters count as one; the first is kept), then "User" unless the list already
// holds exactly "User".
std::vector<std::string> category_list(const std::vector<zelmor::PresetEntry>& entries);

// A factory entry's name; a user entry's name followed by "  ·".
std::string entry_label(const zelmor::PresetEntry& entry);

}  // namespace qor::editor
