// Fuzzes attaching and reading asset caches: the section walk of a whole
// asset file, the type-cache reader (attach, iterate, search) and the
// global-variable-cache reader (attach, object list, queries by symbol,
// unit and object).
//
// Input: an asset file ("VXAF" header) whose sections are read as they
// would be after loading; or a selector byte (even: type cache, odd:
// global-variable cache) followed by one section's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/asset.h"
#include "vx/gvc.h"
#include "vx/tc.h"
#include "vx/vx.h"

namespace {

void type_cache(const uint8_t *data, size_t size)
{
	vx_tc_t tc;
	if (!vx_tc_init(&tc, nullptr, data, size))
		return;
	vx_tc_iterator it;
	vx_tc_iterator_init(&it, &tc);
	vx_tc_iterator_entry e;
	size_t sum = 0;
	while (vx_tc_iterator_next(&it, &e))
		sum += strlen(e.signature) + strlen(e.path) + e.offset;
	(void)sum;
	vx_tc_close(&tc);
}

void global_cache(const uint8_t *data, size_t size)
{
	vx_gvc_t gvc;
	if (!vx_gvc_init(&gvc, nullptr, data, size))
		return;
	uint32_t n = 0;
	const char **objects = vx_gvc_object_list(&gvc, &n);
	std::vector<const char *> names;
	for (uint32_t i = 0; objects != nullptr && i < n && i < 4; i++)
		names.push_back(objects[i]);
	free(objects);
	vx_gvc_entry first;
	vx_gvc_cu cu;
	const char *symbol = vx_gvc_entry_get(&gvc, 0, &first) ? gvc.strtab.data + first.symbol_offset : "x";
	const char *cu_name = vx_gvc_cu_get(&gvc, 0, &cu) ? gvc.strtab.data + cu.name_offset : "a/b.c";
	const char *base = vx_gvc_cu_get(&gvc, 0, &cu) ? gvc.strtab.data + cu.basename_offset : "b.c";
	const char *object = names.empty() ? "/o" : names[0];
	struct Query {
		const char *object, *cu, *symbol;
	} queries[] = {{nullptr, nullptr, nullptr}, {nullptr, nullptr, symbol}, {nullptr, cu_name, nullptr},
	    {nullptr, base, symbol}, {object, nullptr, nullptr}, {object, base, nullptr}, {object, nullptr, symbol}};
	for (const Query &q : queries) {
		vx_gvc_iterator it;
		if (!vx_gvc_iterator_init(&it, &gvc, q.object, q.cu, q.symbol, 0))
			continue;
		vx_gvc_iterator_entry e;
		for (int i = 0; i < 10000 && vx_gvc_iterator_next(&it, &e); i++)
			(void)(strlen(e.symbol) + strlen(e.path) + strlen(e.cu_name));
		vx_gvc_iterator_deinit(&it);
	}
	vx_gvc_close(&gvc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool started = [] {
		vx_config config{};
		config.log_mask = 0;
		config.random.set = true;
		return vx_init(&config);
	}();
	(void)started;
	if (size >= VX_ASSET_HEADER_SIZE && memcmp(data, "VXAF", 4) == 0) {
		// A private copy stands in for the mapping of a loaded file.
		std::vector<uint8_t> copy(data, data + size);
		vx_asset_file file{};
		file.fd = -1;
		file.mmap = copy.data();
		file.length = copy.size();
		vx_am_file_iterator it;
		vx_am_file_iterator_init(&it, &file, 0);
		vx_asset_section_data d;
		while (vx_am_file_iterator_next(&it, &d)) {
			if (d.code == VX_ASSET_SECTION_TYPE_CACHE)
				type_cache(d.data, d.length);
			else if (d.code == VX_ASSET_SECTION_GV_CACHE)
				global_cache(d.data, d.length);
		}
		return 0;
	}
	if (size == 0)
		return 0;
	// An exact-size heap copy, so a read past the section's end shows.
	std::vector<uint8_t> section(data + 1, data + size);
	if (data[0] & 1)
		global_cache(section.data(), section.size());
	else
		type_cache(section.data(), section.size());
	return 0;
}
