// The result line: one compact JSON object per report, the format that every
// consumer of our result files parses byte for byte. Keys come in the order
// of MtrResult's and IcmpHop's members, and the report's empty texts are
// left out (a hop's are written). In texts, quotes, backslashes and control
// bytes are escaped, so are <, > and & and U+2028/U+2029 (as \u escapes),
// and a byte that is not UTF-8 becomes \ufffd.
#pragma once

#include <string>

#include "base/error.h"
#include "run/types.h"

// The compact JSON text of a report, without a line end. Fails only for a
// value JSON cannot carry (a Loss that is NaN or infinite).
Result<std::string> MarshalMtrResult(const MtrResult& result);
