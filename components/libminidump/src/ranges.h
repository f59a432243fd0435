// The memory ranges of a dump sorted by address, so that an address is
// found by binary search rather than a scan of the lists. File loads keep
// such an index; memory loads own nothing and scan.
#pragma once

#include "minidump/minidump.h"

namespace md {

minidump_range_index *build_range_index(const minidump *dump);
void free_range_index(minidump_range_index *index);

struct range_hit {
	uint64_t start;
	uint64_t size;
	uint64_t data_offset;
	bool data_in_file;
};
// The range holding address: the first in list order, MemoryList before
// Memory64List, as a scan of the lists would find it.
bool find_range(const minidump *dump, uint64_t address, range_hit &hit);

} // namespace md
