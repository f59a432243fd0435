// The reader over one SYMB image: the header, checked access to tables
// and strings, and the address searches every query is built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "symb/symb_c.h"
#include "vx/cursor.h"

class SymbReader {
public:
	SymbReader(const void *memory, size_t size);

	bool validate_header();
	const symb_header_v1 *header_v1() const;
	const symb_header_v2 *header_v2() const;
	const symb_header_v4 *header_v4() const;
	const uint8_t *relocate(uint64_t offset) const;
	const char *string_relocate(uint64_t offset) const;
	bool cfi_lookup(uint64_t address, symb_cfi_ruleset *ruleset) const;

	// A table of count records of the given size at offset, when it lies
	// wholly inside the image (a valid table offset, no overflow); an empty
	// one at any offset up to the image's end.
	struct Table {
		uint64_t offset = 0;
		uint64_t count = 0;
		uint64_t stride = 0;
	};
	std::optional<Table> table(uint64_t offset, uint64_t count, uint64_t stride) const;

	// Record i of a checked table, copied out (records need not be aligned).
	template <typename T>
	T record(const Table &t, uint64_t i) const
	{
		T out{};
		std::memcpy(&out, relocate(t.offset) + i * t.stride, sizeof(T) < t.stride ? sizeof(T) : t.stride);
		return out;
	}
	template <typename T>
	const T *record_ptr(const Table &t, uint64_t i) const
	{
		return reinterpret_cast<const T *>(relocate(t.offset) + i * t.stride);
	}

	std::optional<Table> functions() const;
	std::optional<Table> publics() const;
	// The function whose [address, address + size) holds the address.
	std::optional<symb_func_inline> find_function(uint64_t address) const;
	uint32_t version() const { return header_ != nullptr ? header_->version : 0; }
	size_t size() const { return size_; }
	const uint8_t *memory() const { return static_cast<const uint8_t *>(memory_); }

private:
	const symb_header_v1 *header_ = nullptr; // the copy below, once validated
	symb_header copy_{};
	const void *memory_;
	size_t size_;
	vxi::Cursor image_;
};

// First index in [0, count) whose key is above `key` (records sorted by key).
template <typename KeyOf>
uint64_t symb_upper_bound(uint64_t count, uint64_t key, KeyOf key_of)
{
	uint64_t lo = 0, hi = count;
	while (lo < hi) {
		uint64_t mid = lo + (hi - lo) / 2;
		if (key_of(mid) <= key)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

// The flat interface's handle.
struct symb_reader {
	SymbReader inner;
};

