// Asset caches of a program and the libraries it needs.
//   asset_cache gen OBJECT ASSET       writes a type cache and a global-variable
//                                      cache of OBJECT (and its libraries) to ASSET
//   asset_cache query OBJECT ASSET N   answers N declaration lookups and N
//                                      global-variable queries from the mapped file
//   asset_cache plain OBJECT           loads OBJECT's DWARF (every unit) without a cache
// Times are printed in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/so.h"
#include "vx/vx.h"

namespace {

// Returns the milliseconds since t as a double, measured on the steady clock so that changes to
// the wall clock cannot skew the timings.
double ms_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Declarations of the object's units, to be completed.
void declarations(vx_dwarf *dwarf, std::vector<vx_dwarf_die *> &out)
{
	vx_dwarf_cu_iterator_t it;
	// The KEEP flag keeps each unit loaded after the iterator moves past it, so the DIE pointers
	// stored in out still point into loaded units.
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		std::vector<vx_dwarf_die *> stack;
		// An explicit stack seeded with the top-level DIEs replaces recursion. Siblings pushed
		// first to last pop last to first, so out is depth-first with later siblings first.
		for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
			stack.push_back(d);
		while (!stack.empty()) {
			vx_dwarf_die *d = stack.back();
			stack.pop_back();
			// A DIE is kept only if its tag is one of these four values, it carries attribute 0x3c
			// and it has a name.
			bool type = d->tag == 0x02 || d->tag == 0x13 || d->tag == 0x17 || d->tag == 0x04;
			if (type && vx_dwarf_die_attr_get(d, 0x3c, nullptr, nullptr) && vx_dwarf_die_name(d) != nullptr)
				out.push_back(d);
			// Children of a 0x2e DIE are never pushed, so nothing nested under one is collected.
			if (d->tag != 0x2e)
				for (vx_dwarf_die *c = d->children.first; c != nullptr; c = c->linkage)
					stack.push_back(c);
		}
	}
}

// Builds both caches in memory, then writes them as two sections of one asset file keyed to the
// object. Returns 0 only when that write succeeds.
int gen(const char *object, const char *out)
{
	vx_bf *bf = vx_bf_open(object, 1, 0);
	if (bf == nullptr)
		return 1;
	auto t = std::chrono::steady_clock::now();
	// One zero-initialized resolver with levels set to 2 is handed to both builders, so both
	// caches are built with the same settings.
	vx_so_resolver r{};
	r.levels = 2;
	vx_tc_context *tc = vx_tc_context_init();
	vx_gvc_context *gvc = vx_gvc_context_create(0);
	if (!vx_tc_bf(tc, bf, nullptr, &r, nullptr) || !vx_gvc_bf(gvc, bf, nullptr, &r, nullptr))
		return 1;
	// build covers only the in-memory construction; the later ms_since(t) in printf also includes
	// opening and writing the file.
	double build = ms_since(t);
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_bf_set(&key, bf);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	vx_asset_file file;
	vx_asset_file_prepare(&file, VX_ASSET_MODE_READ_WRITE);
	if (!vx_asset_file_open(&file, &key, out))
		return 1;
	// Each section pairs a size callback and a write callback with its cache; the ids 1 and 2 tell
	// the two sections apart.
	vx_asset_section_context s1{1, 1, vx_tc_size, vx_tc_write, tc}, s2{2, 1, vx_gvc_size, vx_gvc_write, gvc};
	vx_asset_file_section_add(&file, &s1);
	vx_asset_file_section_add(&file, &s2);
	// Both sections must already be added when this single write runs.
	bool ok = vx_asset_file_write(&file);
	printf("generate %.1f ms (build %.1f ms); type cache %zu bytes, global-variable cache %zu bytes\n", ms_since(t),
	    build, vx_tc_size(tc), vx_gvc_size(gvc));
	// Teardown runs whether or not the write succeeded; ok decides only the exit code.
	vx_asset_file_release(&file);
	vx_asset_key_destroy(&key);
	vx_tc_context_destroy(tc);
	vx_gvc_context_destroy(gvc);
	return ok ? 0 : 1;
}

// Loads the asset file by explicit path and times that load. It then times n type lookups and n
// global-variable queries. The declarations come from parsing the object's DWARF outside the timed
// regions.
int query(const char *object, const char *path, int n)
{
	vx_asset *asset = vx_asset_monolithic_instance();
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_manual_path_set(&key, path);
	auto t = std::chrono::steady_clock::now();
	// Returns 1 if the load fails or the asset has no type cache, which the lookups below need.
	if (!vx_asset_load(asset, 0, &key) || vx_asset_type_cache(asset) == nullptr)
		return 1;
	double load = ms_since(t);
	vx_bf *bf = vx_bf_open(object, 1, 0);
	std::vector<vx_dwarf_die *> decls;
	declarations(vx_bf_dwarf(bf), decls);
	if (decls.empty())
		return 1;
	t = std::chrono::steady_clock::now();
	int found = 0;
	for (int i = 0; i < n; i++) {
		// Cycles through the declarations. With 3 declarations and n = 7 the indices run
		// 0,1,2,0,1,2,0, so found can exceed decls.size().
		vx_dwarf_die *d = decls[static_cast<size_t>(i) % decls.size()];
		found += vx_tc_lookup(vx_asset_type_cache(asset), d);
	}
	double lookups = ms_since(t);
	// Symbols to ask for: every entry of the first cache in turn.
	vx_gvc_t *gvc = *vx_array_gvc_get(asset->globals.caches, 0);
	t = std::chrono::steady_clock::now();
	int hits = 0;
	for (int i = 0; i < n; i++) {
		vx_gvc_entry e;
		// The entry index wraps modulo the entry count: with 5 entries and n = 12, entries 0 and 1
		// are asked three times and the others twice.
		vx_gvc_entry_get(gvc, static_cast<uint32_t>(i) % gvc->entries.n_entry, &e);
		// The query sets only the symbol name, read from the cache's string table at the entry's
		// offset; all other fields are null or zero.
		vx_gv_query q{gvc->strtab.data + e.symbol_offset, nullptr, nullptr, nullptr, nullptr, 0};
		vx_asset_gv_iterator it;
		vx_asset_gv_iterator_init(&it, asset, &q);
		vx_gvc_iterator_entry out;
		// Every result the iterator yields counts, so one query can add several hits.
		while (vx_asset_gv_iterator_next(&it, &out) == VX_ASSET_GV_ITERATOR_OK)
			hits++;
		vx_asset_gv_iterator_deinit(&it);
	}
	double globals = ms_since(t);
	printf("load %.2f ms; %d declaration lookups %.1f ms (%d completed of %zu distinct); %d global queries %.1f ms "
	       "(%d results)\n",
	    load, n, lookups, found, decls.size(), n, globals, hits);
	return 0;
}

// The timing spans both the open and the full DWARF walk, for comparison with query's load time.
int plain(const char *object)
{
	auto t = std::chrono::steady_clock::now();
	vx_bf *bf = vx_bf_open(object, 1, 0);
	std::vector<vx_dwarf_die *> decls;
	declarations(vx_bf_dwarf(bf), decls);
	printf("DWARF of %s loaded without a cache: %.1f ms (%zu declarations)\n", object, ms_since(t), decls.size());
	return 0;
}

} // namespace

// Returns 2 for failed library init or bad usage; otherwise the subcommand's own 0 or 1.
int main(int argc, char **argv)
{
	// log_mask 0 turns off logging so that it cannot add to the timings.
	vx_config config{};
	config.log_mask = 0;
	config.random.set = true;
	if (!vx_init(&config) || argc < 3)
		return 2;
	if (strcmp(argv[1], "gen") == 0 && argc == 4)
		return gen(argv[2], argv[3]);
	if (strcmp(argv[1], "query") == 0 && argc == 5)
		return query(argv[2], argv[3], atoi(argv[4]));
	// plain needs only argc >= 3; any extra arguments are ignored.
	if (strcmp(argv[1], "plain") == 0)
		return plain(argv[2]);
	return 2;
}
