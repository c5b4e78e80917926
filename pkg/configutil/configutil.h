#pragma once

#include <string>
#include <utility>
#include <vector>

namespace configutil {

// The train-type codes that may appear in a unit type, with the word used in file names.
extern const std::vector<std::pair<std::string, std::string>> vtuMapping;

// The defaults files to load, in order: the general file, the unit-type file, then the
// VED2 file (VED2 on, CCETHERNET off) or the ozra-tcms file (CCETHERNET on). Reads
// ULVO_VTU_TYPE (missing: fatal), ULVO_VTU_VED2 and ULVO_FEATURE_CCETHERNET (malformed: stop).
std::vector<std::string> GetDefaultConfigFiles();

// The word of the first vtuMapping code found in the unit type, else the unit type with
// its blanks made underscores.
std::string getConfigVantrelType();

// Joins the elements with slashes and cleans the result: no empty, "." or resolvable ".."
// elements.
std::string JoinPath(const std::vector<std::string>& elems);

}  // namespace configutil
