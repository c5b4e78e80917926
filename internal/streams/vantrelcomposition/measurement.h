#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "util/error.h"

namespace vantrelcomposition {

struct VantrelUnit {
  int64_t SortingNumber = 0;  // StringInt
  std::string CabA;
  bool CabAOperated = false;  // StringBoolean
  std::string CabB;
  bool CabBOperated = false;  // StringBoolean
  std::string VantrelUnit;
};

struct Header {
  std::string VantrelNumber;
  std::string MessageCreation;
  int64_t SequenceNumber = 0;
  std::string MessageType;
};

using Units = std::vector<VantrelUnit>;

struct VTCMeasurementComposition {
  std::string Source;
  std::string MeasurementTime;
  // Shared by every copy of one measurement, so the units are cleaned once.
  std::shared_ptr<Units> VantrelUnits = std::make_shared<Units>();
};

struct VTCMeasurement {
  vantrelcomposition::Header Header;
  VTCMeasurementComposition VantrelComposition;
};

}  // namespace vantrelcomposition
