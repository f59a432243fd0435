/*
 * SymbReader gives checked access to a caller-supplied SYMB image. validate_header must succeed
 * first: it copies the header into copy_ and sets header_, and until then the header accessors,
 * version, string_relocate and functions/publics report nothing. Tables are located through
 * table(), which bounds their offset and count against the image, and records are read by copying.
 * find_function and cfi_lookup run symb_upper_bound over address-sorted tables, keep the last
 * record at or below the address and then check that its range holds it.
 */
#include "symb_reader.h"

#include <cstdio>

SymbReader::SymbReader(const void *memory, size_t size) : memory_(memory), size_(size), image_(memory, size) {}

bool SymbReader::validate_header()
{
	// Short inputs are rejected before the magic is compared.
	if (size_ < SYMB_HEADER_MIN_SIZE) {
		fputs("symb: input file too short\n", stderr);
		return false;
	}
	if (std::memcmp(memory_, "SYMB", 4) != 0) {
		fputs("symb: magic mismatch\n", stderr);
		return false;
	}
	// A copy: the image need not be aligned, and a short version-1 header
	// reads as zeros past its end.
	std::memcpy(&copy_, memory_, size_ < sizeof(copy_) ? size_ : sizeof(copy_));
	header_ = &copy_;
	return true;
}

const symb_header_v1 *SymbReader::header_v1() const
{
	// Version 0 counts as no header.
	return header_ != nullptr && header_->version >= 1 ? header_ : nullptr;
}

// The later headers only when the image holds them whole.
const symb_header_v2 *SymbReader::header_v2() const
{
	if (header_ == nullptr || header_->version < 2 || size_ < sizeof(symb_header_v2))
		return nullptr;
	// The single copy_ serves as every header version.
	return &copy_;
}

const symb_header_v4 *SymbReader::header_v4() const
{
	if (header_ == nullptr || header_->version < 4 || size_ < sizeof(symb_header_v4))
		return nullptr;
	return &copy_;
}

const uint8_t *SymbReader::relocate(uint64_t offset) const
{
	// Offsets inside the header area and offsets at or past the image end are refused, so a
	// non-null result always points at a byte inside the image.
	if (offset < SYMB_STRING_TABLE_OFFSET || offset >= size_)
		return nullptr;
	return image_.data() + offset;
}

const char *SymbReader::string_relocate(uint64_t offset) const
{
	if (header_ == nullptr)
		return nullptr;
	uint64_t start = header_->string_table, length = header_->string_table_size;
	// The offset must lie in [start, start + length) and the whole table inside the image. A table
	// at 0x100 of length 0x40 accepts 0x100 through 0x13f.
	if (offset < start || offset - start >= length || !vxi::range_ok(start, length, size_))
		return nullptr;
	// The string must end inside the table.
	vxi::Cursor table;
	if (!image_.slice(start, length, table))
		return nullptr;
	return table.cstr_at(offset - start);
}

std::optional<SymbReader::Table> SymbReader::table(uint64_t offset, uint64_t count, uint64_t stride) const
{
	// An empty table is never read, so it may sit anywhere up to the end:
	// the writers leave the empty tables they emit last at the file's end.
	if (count == 0)
		return offset <= size_ ? std::optional<Table>(Table{offset, 0, stride}) : std::nullopt;
	// relocate guarantees offset < size_, so the subtraction does not wrap, and dividing avoids
	// overflow in count * stride. For example, size 100, offset 64 and stride 24 leave 36 bytes,
	// which fit one record.
	if (relocate(offset) == nullptr || count > (size_ - offset) / stride)
		return std::nullopt;
	return Table{offset, count, stride};
}

std::optional<SymbReader::Table> SymbReader::functions() const
{
	const symb_header_v1 *h = header_v1();
	if (h == nullptr)
		return std::nullopt;
	// The stride depends on the version. record copies at most stride bytes, so a symb_func_inline
	// read from a narrower record has its extra fields zero.
	return table(h->functions, h->function_count, symb_func_stride(h->version));
}

std::optional<SymbReader::Table> SymbReader::publics() const
{
	const symb_header_v1 *h = header_v1();
	if (h == nullptr)
		return std::nullopt;
	return table(h->public_functions, h->public_function_count, sizeof(symb_public));
}

std::optional<symb_func_inline> SymbReader::find_function(uint64_t address) const
{
	auto t = functions();
	if (!t || t->count == 0)
		return std::nullopt;
	uint32_t a = static_cast<uint32_t>(address);
	uint64_t i = symb_upper_bound(t->count, a, [&](uint64_t k) { return record<symb_func>(*t, k).address; });
	if (i == 0)
		return std::nullopt;
	symb_func_inline f = record<symb_func_inline>(*t, i - 1);
	// Wrapping unsigned check: the address must be below f.address + f.size.
	if (a - f.address >= f.size)
		return std::nullopt;
	return f;
}

// Finds the initial rule whose [base, base + size) holds the address, then the delta rules whose
// addresses run from that base up to the address. The ruleset is reset first, so a false return
// leaves it empty.
bool SymbReader::cfi_lookup(uint64_t address, symb_cfi_ruleset *ruleset) const
{
	*ruleset = {};
	const symb_header_v1 *h = header_v1();
	if (h == nullptr)
		return false;
	auto init = table(h->cfi_initial_rules, h->cfi_initial_rule_count, sizeof(symb_cfi_rule));
	if (!init || init->count == 0)
		return false;
	uint32_t a = static_cast<uint32_t>(address);
	uint64_t i = symb_upper_bound(init->count, a, [&](uint64_t k) { return record<symb_cfi_rule>(*init, k).base; });
	if (i == 0)
		return false;
	symb_cfi_rule rule = record<symb_cfi_rule>(*init, i - 1);
	if (a - rule.base >= rule.size)
		return false;
	// The pointer refers into the image itself, not a copy, so it is valid only while the caller's
	// memory lives.
	ruleset->initial_rule = record_ptr<symb_cfi_rule>(*init, i - 1);

	auto delta = table(h->cfi_delta_rules, h->cfi_delta_rule_count, sizeof(symb_cfi_delta_rule));
	if (!delta || delta->count == 0)
		return true;
	auto key = [&](uint64_t k) { return record<symb_cfi_delta_rule>(*delta, k).address; };
	// First delta at or after the rule's base, then those up to the address.
	uint64_t first = rule.base == 0 ? 0 : symb_upper_bound(delta->count, rule.base - 1, key);
	uint64_t n = 0;
	// Continuing that example, address 0x405 counts only the delta at 0x400, so n is 1.
	while (first + n < delta->count && key(first + n) <= address)
		n++;
	// When first equals count, no delta lies at or after base, so delta_rules stays null from the
	// reset and n is 0.
	if (first < delta->count)
		ruleset->delta_rules = record_ptr<symb_cfi_delta_rule>(*delta, first);
	// Clamped so the count fits the int field.
	ruleset->n_delta_rules = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
	return true;
}
