// Nested address ranges of inline records: each node's children lie inside
// it, keyed by their last address, so an address finds its chain of
// enclosing inlined calls outermost first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "symb/symb_format.h"

class InlineRangeMap {
public:
	InlineRangeMap() = default;
	InlineRangeMap(uint64_t base, uint64_t size, int nesting_level, const symb_inline *entry);
	~InlineRangeMap();
	InlineRangeMap(const InlineRangeMap &) = delete;
	InlineRangeMap &operator=(const InlineRangeMap &) = delete;

	// False when the range is ignored (empty, wrapping, a duplicate level
	// or a partial overlap with a sibling).
	bool StoreRange(uint64_t base, int nesting_level, uint64_t size, const symb_inline *entry);
	// Appends the entries of the ranges holding address, outermost first.
	bool RetrieveRangeStack(uint64_t address, std::vector<const symb_inline *> &stack) const;

private:
	using Children = std::map<uint64_t, std::unique_ptr<InlineRangeMap>>;
	uint64_t last() const { return base_ + size_ - 1; }
	bool StoreHere(uint64_t base, int nesting_level, uint64_t size, const symb_inline *entry);

	uint64_t base_ = 0;
	uint64_t size_ = 0;
	int nesting_level_ = -1;
	const symb_inline *entry_ = nullptr;
	std::unique_ptr<Children> map_;
};
