// The table of USER_INFO cases: a generated core, the layout to read it with,
// and what ketrasift must print. The tests check every case; the fuzzers are
// seeded from them.
#pragma once

#include <string>
#include <vector>

#include "console_core.h"

namespace ks::test {

struct Case {
	std::string name;
	Layout layout = Layout::standard;
	Core core;
	std::string json;     // standard output without its final newline
	std::string messages; // ketrasift's own lines on standard error
	bool libxml = false;  // libxml2 adds diagnostics of its own
};

const std::vector<Case> &user_info_cases();

// The payload of a case whose core is one segment holding exactly one
// well-named USER_INFO note, or null for cases about the walk itself.
const Bytes *single_payload(const Case &c);

// The "USER_INFO" array of the expected document, "" when it has none.
std::string expected_array(const Case &c);

} // namespace ks::test
