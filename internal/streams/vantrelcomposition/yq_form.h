#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/logging/dedup.h"
#include "pkg/logging/logging.h"
#include "internal/streams/vantrelcomposition/measurement.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace vantrelcomposition {

inline const std::string yqEndpoint = "/v1/vantrelcompositionmessage";
inline const std::string yqURLEnvVar = "YQ_VTC_URL";

struct ZQXHeader {
  std::string VantrelNumber;
  std::string TimeOfGeneration;
};

struct VantrelUnitInCompositionForYQ {
  int64_t SortingNumber = 0;
  std::string CabA;
  bool CabAOperated = false;
  std::string VantrelNumber;
  std::string CabB;
  bool CabBOperated = false;
};

struct VantrelCompositionForYQ {
  std::string TimeOfMeasurement;
  std::string Source;
  std::vector<VantrelUnitInCompositionForYQ> VantrelUnitInComposition;
};

// The composition as the YQ information system takes it.
struct VTCForYQ {
  vantrelcomposition::ZQXHeader ZQXHeader;
  VantrelCompositionForYQ VantrelComposition;

  nlohmann::ordered_json ToJSON() const;
};

using YQStep = std::function<util::Error(VTCMeasurement)>;

// The YQ step for one measurement; the YQ address is read from the environment now. The
// clock stamps the form and times the PUT.
YQStep postVTCDataToYQ(logging::LogDeduplicator& ld, std::shared_ptr<util::Clock> clock);

// The form, after cleaning the measurement's shared units (logged through ld), generated at
// the clock's time.
std::pair<VTCForYQ, util::Error> buildVTCForYQ(logging::LogDeduplicator& ld, const logging::Entry& contextLogger,
                                               VTCMeasurement m, const util::Clock& clock);

}  // namespace vantrelcomposition
