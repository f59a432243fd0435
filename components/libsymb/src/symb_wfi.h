// The bounded walk over the nested frame-information tables.
#pragma once

#include <vector>

#include "symb_reader.h"

enum : unsigned { SYMB_WFI_MAX_DEPTH = 64 };

struct SymbWfiVisit {
	symb_nested_window_frame_info info;
	unsigned depth; // 0 for the table the walk starts at
};

// The budget for one file: no more records than it can hold side by side.
inline uint64_t symb_wfi_budget(const SymbReader &r)
{
	return r.size() / sizeof(symb_nested_window_frame_info);
}

// Walks a frame-information table and every child table below it, depth
// first, each record before its children. A crafted file can make the
// tables refer to each other, so the walk is bounded by a depth cap and by
// a budget of records shared by every walk over the same file. False when
// a table lies outside the image, a bound is hit or the visitor says stop.
template <typename Visit>
bool symb_wfi_walk(const SymbReader &r, uint64_t offset, uint64_t count, uint64_t &budget, Visit visit)
{
	if (offset == 0 && count == 0)
		return true;
	struct Level {
		SymbReader::Table table;
		uint64_t next;
	};
	auto top = r.table(offset, count, sizeof(symb_nested_window_frame_info));
	if (!top)
		return false;
	std::vector<Level> stack{{*top, 0}};
	while (!stack.empty()) {
		Level &level = stack.back();
		if (level.next == level.table.count) {
			stack.pop_back();
			continue;
		}
		if (budget == 0)
			return false;
		budget--;
		auto info = r.record<symb_nested_window_frame_info>(level.table, level.next++);
		if (!visit(SymbWfiVisit{info, static_cast<unsigned>(stack.size() - 1)}))
			return false;
		if (info.map == 0 && info.map_count == 0)
			continue;
		auto child = r.table(info.map, info.map_count, sizeof(symb_nested_window_frame_info));
		if (!child || stack.size() >= SYMB_WFI_MAX_DEPTH)
			return false;
		stack.push_back({*child, 0});
	}
	return true;
}
