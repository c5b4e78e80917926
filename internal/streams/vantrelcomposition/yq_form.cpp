/*
 * Turns a measurement into the YQ form and PUTs it. postVTCDataToYQ prepares the sender once and
 * returns a step, which for each measurement calls buildVTCForYQ, renders the result with ToJSON
 * and sends it. A measurement and its copies share one unit list, so correcting the units here
 * also changes what the caller holds.
 */
#include "internal/streams/vantrelcomposition/yq_form.h"

#include "pkg/datetimeutil/datetimeutil.h"
#include "pkg/yqclient/yqclient.h"

namespace vantrelcomposition {

nlohmann::ordered_json VTCForYQ::ToJSON() const {
  // Created as an array so that a composition without units gives [] and not null.
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (const auto& u : VantrelComposition.VantrelUnitInComposition) {
    nlohmann::ordered_json j;
    j["sortingNumber"] = u.SortingNumber;
    j["cabA"] = u.CabA;
    j["cabAOperated"] = u.CabAOperated;
    j["vantrelNumber"] = u.VantrelNumber;
    j["cabB"] = u.CabB;
    j["cabBOperated"] = u.CabBOperated;
    units.push_back(std::move(j));
  }
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys sent.
  nlohmann::ordered_json out;
  out["ZQX-Header"]["vantrelNumber"] = ZQXHeader.VantrelNumber;
  out["ZQX-Header"]["timeOfGeneration"] = ZQXHeader.TimeOfGeneration;
  out["VantrelComposition"]["timeOfMeasurement"] = VantrelComposition.TimeOfMeasurement;
  out["VantrelComposition"]["source"] = VantrelComposition.Source;
  out["VantrelComposition"]["VantrelUnitInComposition"] = std::move(units);
  return out;
}

std::pair<VTCForYQ, util::Error> buildVTCForYQ(logging::LogDeduplicator& ld, const logging::Entry& contextLogger,
                                               VTCMeasurement m, const util::Clock& clock) {
  // Read first, so that a bad time returns before the shared units are touched.
  auto [measured, err] = datetimeutil::ToRFC3339DateTime(m.VantrelComposition.MeasurementTime);
  if (err) return {VTCForYQ{}, err};
  if (m.CorrectOperatedCab()) {
    // Logged before the cleaning, while the units still show the cabs that caused it.
    ld.Log(contextLogger.WithFields({{"measurement", MeasurementLogValue(m)}, {"clean_operated_cabs", true}}),
           logging::DupliSpec{"fail", logging::Level::Error, logging::Level::Warn},
           "Clean operated cabs because of invalid operated cabs composition");
    m.CleanOperatedCabs();
  } else {
    // With two units and cab B of the last one operated, numbers 1, 2 become 2, 1.
    m.CorrectSortingNumber();
  }
  VTCForYQ form;
  form.ZQXHeader.VantrelNumber = m.Header.VantrelNumber;
  form.ZQXHeader.TimeOfGeneration = datetimeutil::ToCurrentTimeRFC339(clock);
  form.VantrelComposition.TimeOfMeasurement = measured;
  form.VantrelComposition.Source = m.VantrelComposition.Source;
  for (const auto& u : UnitsOf(m)) {
    form.VantrelComposition.VantrelUnitInComposition.push_back(
        VantrelUnitInCompositionForYQ{u.SortingNumber, u.CabA, u.CabAOperated, u.VantrelUnit, u.CabB, u.CabBOperated});
  }
  return {std::move(form), {}};
}

YQStep postVTCDataToYQ(logging::LogDeduplicator& ld, std::shared_ptr<util::Clock> clock) {
  yqclient::PutFunc put = yqclient::NewHTTPPUTSender(yqURLEnvVar, yqEndpoint, logger(), clock);
  // ld is held by reference and has to outlive the returned step; put and clock are held by copy.
  return [&ld, put, clock](VTCMeasurement m) -> util::Error {
    auto [form, err] = buildVTCForYQ(ld, logger(), std::move(m), *clock);
    if (err) return err;
    // Checked after the form is built, so a time error is reported first and the cleaning happens
    // even without an address.
    if (!put) return util::Error::New("no YQ address could be formed from YQ_VTC_URL or YQ_HOST");
    return put(form.ToJSON());
  };
}

}  // namespace vantrelcomposition
