// The four builds of the plug-in embedded in the outer module, highest level first.
#pragma once

#include <span>

#include "loader/variant_loader.h"

namespace qor::loader {

std::span<const VariantRecord> embedded_variants();

}  // namespace qor::loader
