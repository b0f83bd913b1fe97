// The tools use the project's error convention (framework/result.h).
#pragma once

#include "framework/result.h"

namespace qor::host {

using qor::done;
using qor::fail;
using qor::Result;
using qor::Status;

}  // namespace qor::host
