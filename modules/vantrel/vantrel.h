#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/util/error.h"

// The identity of the train unit, read from the environment that the on-board platform sets
// and cached for the life of the process.
namespace vantrel {

// ULVO_VTU_NR unchanged; missing: fatal "No ULVO_VTU_NR defined".
std::string GetVantrelNumber();
// The unit number when it is an integer from 1 to 2147483647, else 0 and the error.
std::pair<int64_t, util::Error> GetValidVantrelNumber();
// ULVO_VTU_ZQX_TYPE in upper case; missing: fatal "No ULVO_VTU_ZQX_TYPE defined".
std::string GetVantrelTrainType();
// ULVO_VTU_ZQX_SUBTYPE in upper case, "" when missing.
std::string GetVantrelTrainSubType();
// ULVO_VTU_TYPE in upper case; missing: fatal "no ULVO_VTU_TYPE defined".
std::string GetVantrelVTUType();

}  // namespace vantrel
