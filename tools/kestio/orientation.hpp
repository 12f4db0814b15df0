// Moved to the layer the tool shares with the Python package; kept so that includes of the
// old name still build.
#pragma once

#include "common/orientation.hpp"
