// The file path of the module this code was linked into, as UTF-8; empty when the system
// cannot tell. One platform file implements it (module_path_posix.cpp: dladdr).
#pragma once

#include <string>

namespace qor::bridge {

std::string own_module_path();

}  // namespace qor::bridge
