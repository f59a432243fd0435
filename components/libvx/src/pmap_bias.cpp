// Where a mapped file is loaded, from its mappings and its load segments.
//
// A mapping at address S of file offset O comes from the load segment whose
// pages hold O; that segment puts its file offset Off at vaddr V, so the
// file's load bias is S - O - (V - Off). The lowest mapping's start less its
// offset is the bias only where V == Off, as in ld.bfd's first segments:
// lld and gold place later segments a page past their file offsets, and a
// core can leave a path holding only such a segment (its text entered under
// a library's symlinked name, the rest under the real path).
#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/vx.h"

namespace {

constexpr uint32_t kPfX = 1, kPfW = 2;
constexpr vx_pmap_mode_t kAccess = VX_PMAP_MODE_EXEC | VX_PMAP_MODE_READ | VX_PMAP_MODE_WRITE;

uint64_t page_size()
{
	return vx_md_pagesize() != 0 ? vx_md_pagesize() : 4096;
}

// Bounds on the evidence weighed: every candidate is checked against every
// mapping through every segment, and a file has a handful of each; and on
// the copies of one file told apart.
constexpr size_t kPlacements = 8, kSegments = 16, kCopies = 64;

using Placed = vx_pmap_placement;

std::vector<vx_bf_map> load_segments(struct vx_bf *bf)
{
	std::vector<vx_bf_map> out;
	struct vx_bf_map_iterator it;
	uint32_t count = 0;
	if (!vx_bf_map_iterator_init(&it, bf, &count))
		return out;
	struct vx_bf_map m;
	while (out.size() < kSegments && vx_bf_map_iterator_next(&it, &m) == VX_BF_ITER_OK)
		if (m.data_size > 0) // a segment of no file bytes maps nothing of the file
			out.push_back(m);
	vx_bf_map_iterator_deinit(&it);
	return out;
}

// Whether a mapping can come from the segment: the segment's pages hold the
// mapping's offset and, when permissions count, it has the mapping's
// execute and write permissions (the dynamic linker makes the relocated
// start of a writable segment read-only). A mapping of no known permission
// fits any segment holding its offset.
bool fits(const Placed &m, const vx_bf_map &s, bool permissions)
{
	uint64_t first = s.offset - s.offset % page_size();
	if (m.offset < first)
		return false;
	uint64_t into = m.offset - first, lead = s.offset - first;
	if (into >= lead && into - lead >= s.data_size)
		return false;
	if (!permissions || (m.mode & kAccess) == 0)
		return true;
	bool exec = (m.mode & VX_PMAP_MODE_EXEC) != 0;
	return exec == ((s.p_flags & kPfX) != 0) && (!(m.mode & VX_PMAP_MODE_WRITE) || (s.p_flags & kPfW));
}

// The bias a mapping gives when it comes from the segment.
uint64_t bias_of(const Placed &m, const vx_bf_map &s)
{
	return m.base - m.offset - (s.start - s.offset);
}

// How many mappings a bias explains: first by offsets alone, then also by
// permissions.
std::pair<size_t, size_t> explained(uint64_t bias, const std::vector<Placed> &mappings,
    const std::vector<vx_bf_map> &segments)
{
	std::pair<size_t, size_t> n{0, 0};
	for (const Placed &m : mappings) {
		auto by = [&](bool permissions) {
			return std::any_of(segments.begin(), segments.end(),
			    [&](const vx_bf_map &s) { return fits(m, s, permissions) && bias_of(m, s) == bias; });
		};
		n.first += by(false);
		n.second += by(true);
	}
	return n;
}

} // namespace

namespace vxi::pmap {

void placement_add(vx_pmap *map, const vx_pmap_asset *asset, const vx_pmap_placement &p)
{
	if (map->priv == nullptr)
		return;
	try {
		std::vector<Placed> &kept = map->priv->placements[asset];
		auto at = std::upper_bound(kept.begin(), kept.end(), p.base,
		    [](uint64_t base, const Placed &e) { return base < e.base; });
		if (at - kept.begin() >= static_cast<ptrdiff_t>(kPlacements))
			return;
		kept.insert(at, p);
		if (kept.size() > kPlacements)
			kept.pop_back();
	} catch (...) {
		// Without it the bias rests on the mappings kept so far.
	}
}

// The bias most of the asset's lowest mappings agree with, by offsets, then
// by permissions (a page of the file can serve two segments, each at its own
// distance from its offset); of equals, the one the lowest mapping gives
// through its first segment. Without segments to go by, the lowest
// mapping's start less its offset.
uint64_t load_map(vx_pmap *map, vx_pmap_asset *asset, struct vx_bf *bf)
{
	if (map->priv == nullptr)
		return asset->load;
	auto kept = map->priv->placements.find(asset);
	if (kept == map->priv->placements.end())
		return asset->load;
	const std::vector<Placed> &mappings = kept->second;
	std::vector<vx_bf_map> segments = load_segments(bf);
	bool found = false;
	uint64_t best = 0;
	std::pair<size_t, size_t> best_count{0, 0};
	for (const Placed &m : mappings)
		for (const vx_bf_map &s : segments) {
			if (!fits(m, s, false))
				continue;
			uint64_t bias = bias_of(m, s);
			std::pair<size_t, size_t> count = explained(bias, mappings, segments);
			if (!found || count > best_count) {
				found = true;
				best = bias;
				best_count = count;
			}
		}
	if (!found)
		return asset->load;
	vx_log_debug("%s: load bias %#llx fits %zu of %zu mappings (%zu by permissions)", asset->path,
	    static_cast<unsigned long long>(best), best_count.first, mappings.size(), best_count.second);
	return best + bf->base.vaddr_64;
}

// Each mapping's biases (one per segment holding its offset) are tallied
// over the mappings not yet grouped; the bias most of them share (by
// offsets, then by permissions; of equals the one met first, from the
// lowest mapping) takes every mapping it explains. Repeated until no
// mapping is explained. The tally is kept as mappings are grouped, so that
// a file claimed at many biases costs a sort of its candidates, not a
// recount of them for every copy.
std::vector<BiasGroup> bias_groups(struct vx_bf *bf, const std::vector<vx_pmap_placement> &mappings)
{
	std::vector<vx_bf_map> segments = load_segments(bf);
	struct Candidate {
		uint64_t bias;
		bool permitted;
	};
	std::vector<std::vector<Candidate>> candidates(mappings.size());
	for (size_t i = 0; i < mappings.size(); i++)
		for (const vx_bf_map &s : segments) {
			if (!fits(mappings[i], s, false))
				continue;
			uint64_t bias = bias_of(mappings[i], s);
			auto known = std::find_if(candidates[i].begin(), candidates[i].end(),
			    [&](const Candidate &c) { return c.bias == bias; });
			if (known == candidates[i].end())
				candidates[i].push_back({bias, fits(mappings[i], s, true)});
			else
				known->permitted |= fits(mappings[i], s, true);
		}
	// A bias's standing among the mappings not grouped yet: how many it
	// explains, and where (mapping, candidate) it is met, the first of them
	// at next.
	struct Standing {
		std::pair<size_t, size_t> count{0, 0};
		std::vector<std::pair<size_t, size_t>> met;
		size_t next = 0;
	};
	std::unordered_map<uint64_t, Standing> standing;
	for (size_t i = 0; i < mappings.size(); i++)
		for (size_t k = 0; k < candidates[i].size(); k++) {
			Standing &s = standing[candidates[i][k].bias];
			s.count.first++;
			s.count.second += candidates[i][k].permitted;
			s.met.emplace_back(i, k);
		}
	// The biases best first: counts, then where first met.
	using Rank = std::tuple<std::pair<size_t, size_t>, std::pair<size_t, size_t>, uint64_t>;
	auto rank_of = [](uint64_t bias, const Standing &s) { return Rank{s.count, s.met[s.next], bias}; };
	auto before = [](const Rank &a, const Rank &b) {
		if (std::get<0>(a) != std::get<0>(b))
			return std::get<0>(a) > std::get<0>(b);
		return std::make_pair(std::get<1>(a), std::get<2>(a)) < std::make_pair(std::get<1>(b), std::get<2>(b));
	};
	std::set<Rank, decltype(before)> ranked(before);
	for (const auto &[bias, s] : standing)
		ranked.insert(rank_of(bias, s));
	std::vector<bool> grouped(mappings.size(), false);
	std::vector<BiasGroup> out;
	while (out.size() < kCopies && !ranked.empty()) {
		BiasGroup group{std::get<2>(*ranked.begin()), {}};
		ranked.erase(ranked.begin());
		const Standing &chosen = standing[group.bias];
		for (size_t j = chosen.next; j < chosen.met.size(); j++) {
			size_t i = chosen.met[j].first;
			if (grouped[i])
				continue;
			grouped[i] = true;
			group.members.push_back(i);
			// The mapping's other biases explain one mapping fewer.
			for (const Candidate &c : candidates[i]) {
				if (c.bias == group.bias)
					continue;
				Standing &other = standing[c.bias];
				ranked.erase(rank_of(c.bias, other));
				other.count.first--;
				other.count.second -= c.permitted;
				while (other.next < other.met.size() && grouped[other.met[other.next].first])
					other.next++;
				if (other.count.first > 0)
					ranked.insert(rank_of(c.bias, other));
			}
		}
		out.push_back(std::move(group));
	}
	return out;
}

void map_set(struct vx_bf *bf, uint64_t map)
{
	bf->map = map;
	if (bf->pair != nullptr)
		bf->pair->map = map;
}

} // namespace vxi::pmap
