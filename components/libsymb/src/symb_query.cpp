// The flat interface's handle and its address queries.
#include <new>
#include <vector>

#include "inline_range_map.h"
#include "symb_reader.h"

// Allocates the handle without throwing. It returns false, leaving *out unwritten, when allocation
// fails or validate_header rejects the image, so callers must check the result before using *out.
// On success the caller owns the handle and releases it with symb_reader_destroy.
bool symb_reader_init(symb_reader **out, const void *memory, size_t size)
{
	auto *reader = new (std::nothrow) symb_reader{SymbReader(memory, size)};
	if (reader == nullptr)
		return false;
	if (!reader->inner.validate_header()) {
		delete reader;
		return false;
	}
	*out = reader;
	return true;
}

void symb_reader_destroy(symb_reader *reader)
{
	delete reader;
}

const char *symb_reader_arch(symb_reader *reader)
{
	const symb_header_v1 *h = reader->inner.header_v1();
	// arch is a string-table offset; the result is null when no version-1 header was validated or
	// string_relocate rejects the offset.
	return h != nullptr ? reader->inner.string_relocate(h->arch) : nullptr;
}

uint64_t symb_num_functions(symb_reader *reader)
{
	const symb_header_v1 *h = reader->inner.header_v1();
	// Zero when no header of version 1 or later was validated.
	return h != nullptr ? h->function_count : 0;
}

uint64_t symb_num_publics(symb_reader *reader)
{
	const symb_header_v1 *h = reader->inner.header_v1();
	return h != nullptr ? h->public_function_count : 0;
}

bool symb_function_md_at_index(symb_reader *reader, uint64_t index, const char **name, uint32_t *address,
    uint32_t *size)
{
	const SymbReader &r = reader->inner;
	auto t = r.functions();
	// table() has already bounded count by the image size, so checking index against count keeps
	// the record read inside the image.
	if (!t || index >= t->count)
		return false;
	symb_func f = r.record<symb_func>(*t, index);
	*name = r.string_relocate(f.name);
	*address = f.address;
	*size = f.size;
	return true;
}

// Public records carry no size. Each one's size is the next record's address minus its own, in
// 32-bit arithmetic: publics at 0x1000 and 0x1040 give the first a size of 0x40. The last record
// gets SYMB_PUBLIC_LAST_SIZE.
bool symb_public_md_at_index(symb_reader *reader, uint64_t index, const char **name, uint32_t *address,
    uint32_t *size)
{
	const SymbReader &r = reader->inner;
	auto t = r.publics();
	if (!t || index >= t->count)
		return false;
	symb_public p = r.record<symb_public>(*t, index);
	*name = r.string_relocate(p.name);
	*address = p.address;
	*size = index + 1 < t->count ? r.record<symb_public>(*t, index + 1).address - p.address
	                             : static_cast<uint32_t>(SYMB_PUBLIC_LAST_SIZE);
	return true;
}

// File records are binary-searched by their signed index. The last record whose index is at or
// below the wanted one must match it exactly, or the lookup fails with *name left null.
bool symb_lookup_filename(symb_reader *reader, int32_t index, const char **name)
{
	*name = nullptr;
	const SymbReader &r = reader->inner;
	const symb_header_v1 *h = r.header_v1();
	if (h == nullptr)
		return false;
	auto t = r.table(h->files, h->file_count, sizeof(symb_file));
	if (!t || t->count == 0)
		return false;
	// Signed keys: shift them into unsigned order for the search.
	auto key = [&](uint64_t k) { return uint64_t(int64_t(r.record<symb_file>(*t, k).index) + INT64_C(0x80000000)); };
	// Adding 0x80000000 maps the int32 range onto [0, 2^32) in the same order: -1 becomes
	// 0x7fffffff and 0 becomes 0x80000000, so unsigned comparison inside symb_upper_bound keeps
	// signed order.
	uint64_t i = symb_upper_bound(t->count, uint64_t(int64_t(index) + INT64_C(0x80000000)), key);
	// Zero means every record's index is above the wanted one.
	if (i == 0)
		return false;
	symb_file f = r.record<symb_file>(*t, i - 1);
	if (f.index != index)
		return false;
	*name = r.string_relocate(f.name);
	return *name != nullptr;
}

// Two searches are made: find_function picks the function whose range holds the address, then that
// function's own line table is searched. The outputs are zeroed first, so a false return leaves
// them zero.
bool symb_lookup_line_at_addr(symb_reader *reader, uint64_t address, uint64_t *line_address, uint32_t *file_id,
    uint32_t *line)
{
	*line_address = 0;
	*file_id = 0;
	*line = 0;
	const SymbReader &r = reader->inner;
	auto f = r.find_function(address);
	if (!f || f->line_count == 0)
		return false;
	auto lines = r.table(f->lines, f->line_count, sizeof(symb_line));
	if (!lines)
		return false;
	// Only the low 32 bits of the address take part in the search.
	uint32_t a = static_cast<uint32_t>(address);
	uint64_t i = symb_upper_bound(lines->count, a, [&](uint64_t k) { return r.record<symb_line>(*lines, k).address; });
	if (i == 0)
		return false;
	symb_line l = r.record<symb_line>(*lines, i - 1);
	// The upper bound guarantees a >= l.address, so the unsigned difference does not wrap. A line
	// at 0x2000 of size 0x10 covers 0x2000 to 0x200f; for 0x2010 the difference is 0x10 >= 0x10,
	// so it misses.
	if (a - l.address >= l.size)
		return false;
	*line_address = l.address;
	*file_id = static_cast<uint32_t>(l.source_file_id);
	*line = static_cast<uint32_t>(l.line);
	return true;
}

bool symb_for_each_inline_at_addr(symb_reader *reader, uint64_t address, symb_for_each_inline_callback callback,
    void *closure)
{
	const SymbReader &r = reader->inner;
	// Function records before version 3 hold no inline table.
	if (r.version() < 3)
		return false;
	auto f = r.find_function(address);
	if (!f || f->inline_count == 0)
		return false;
	auto inlines = r.table(f->inlines, f->inline_count, sizeof(symb_inline));
	if (!inlines)
		return false;
	// The records are copied: the image need not be aligned.
	std::vector<symb_inline> records(inlines->count);
	// records is sized once before the loop, so the pointers stored in root and later returned in
	// stack stay valid.
	InlineRangeMap root;
	for (uint64_t i = 0; i < inlines->count; i++) {
		records[i] = r.record<symb_inline>(*inlines, i);
		const symb_inline &rec = records[i];
		root.StoreRange(rec.address, rec.nesting_level, rec.size, &rec);
	}
	std::vector<const symb_inline *> stack;
	// False when no stored range holds the address.
	if (!root.RetrieveRangeStack(static_cast<uint32_t>(address), stack))
		return false;
	bool answer = true;
	for (const symb_inline *rec : stack) {
		// SYMB_INLINE_NO_NAME is the default that symb_generate_inline_record gives a record never
		// given an origin; the callback receives null for it.
		const char *name = rec->name == SYMB_INLINE_NO_NAME ? nullptr : r.string_relocate(rec->name);
		answer = callback(name, static_cast<uint32_t>(rec->source_file_id), static_cast<uint32_t>(rec->line), closure);
		if (!answer)
			break;
	}
	// True only when every callback in the stack returned true.
	return answer;
}
