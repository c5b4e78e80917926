#pragma once

namespace vantrel {

// Tests only: forget every cached identity variable.
void ResetCacheForTest();

}  // namespace vantrel
