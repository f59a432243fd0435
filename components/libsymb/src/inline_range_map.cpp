#include "inline_range_map.h"

InlineRangeMap::InlineRangeMap(uint64_t base, uint64_t size, int nesting_level, const symb_inline *entry)
    : base_(base), size_(size), nesting_level_(nesting_level), entry_(entry)
{
}

// Crafted files can nest records as deep as they have records: tear the
// tree down with a work list, not recursion.
InlineRangeMap::~InlineRangeMap()
{
	std::vector<std::unique_ptr<Children>> work;
	if (map_)
		work.push_back(std::move(map_));
	while (!work.empty()) {
		std::unique_ptr<Children> children = std::move(work.back());
		work.pop_back();
		for (auto &[key, child] : *children) {
			if (child->map_)
				work.push_back(std::move(child->map_));
		}
	}
}

bool InlineRangeMap::StoreRange(uint64_t base, int nesting_level, uint64_t size, const symb_inline *entry)
{
	if (size == 0 || nesting_level < 0 || base + size - 1 < base)
		return false;
	uint64_t last = base + size - 1;
	InlineRangeMap *node = this;
	for (;;) {
		if (nesting_level == node->nesting_level_)
			return false;
		if (!node->map_)
			node->map_ = std::make_unique<Children>();
		auto lower = node->map_->lower_bound(base);
		auto upper = node->map_->lower_bound(last);
		if (lower != node->map_->end() && lower == upper && lower->second->base_ <= base &&
		    nesting_level >= lower->second->nesting_level_) {
			node = lower->second.get();
			continue;
		}
		return node->StoreHere(base, nesting_level, size, entry);
	}
}

// Places the range at this node, adopting the children it encloses.
bool InlineRangeMap::StoreHere(uint64_t base, int nesting_level, uint64_t size, const symb_inline *entry)
{
	uint64_t last = base + size - 1;
	auto lower = map_->lower_bound(base);
	auto upper = map_->lower_bound(last);
	auto end = upper;
	if (upper != map_->end() && upper->second->base_ <= last) {
		if (upper->second->last() > last)
			return false;
		end = std::next(upper);
	}
	if (lower != end && lower->second->base_ < base)
		return false;
	// A child keyed by the same last address always ends up among the
	// candidates, so the new key is free once they have moved.
	auto node = std::make_unique<InlineRangeMap>(base, size, nesting_level, entry);
	if (lower != end) {
		node->map_ = std::make_unique<Children>();
		for (auto it = lower; it != end; ++it)
			node->map_->emplace(it->first, std::move(it->second));
		map_->erase(lower, end);
	}
	map_->emplace(last, std::move(node));
	return true;
}

bool InlineRangeMap::RetrieveRangeStack(uint64_t address, std::vector<const symb_inline *> &stack) const
{
	const InlineRangeMap *node = this;
	bool found = false;
	while (node->map_ && !node->map_->empty()) {
		auto it = node->map_->lower_bound(address);
		if (it == node->map_->end() || it->second->base_ > address)
			break;
		stack.push_back(it->second->entry_);
		found = true;
		node = it->second.get();
	}
	return found;
}
