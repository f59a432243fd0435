// Diagnostic listing of a file: a JSON-like, tab-indented object.
#include <cinttypes>

#include "vx/internal/bf.h"

namespace {

// Writes text after depth tabs; the caller puts the newline in text.
void line(FILE *out, unsigned depth, const char *text)
{
	vx_bf_print_indent(out, depth);
	fputs(text, out);
}

void member_open(FILE *out, unsigned depth, const char *name)
{
	vx_bf_print_indent(out, depth);
	fprintf(out, "\"%s\": {\n", name);
}

void section_body(FILE *out, const struct vx_bf_section *section, unsigned depth)
{
	member_open(out, depth, section->name != nullptr && section->name[0] != '\0' ? section->name : "<none>");
	// The adapter is taken from the section's own file, so a section owned by another file is
	// printed by that file's adapter.
	const struct vx_bf_adapter *a = section->bf->adapter;
	if (a->print_section != nullptr)
		a->print_section(out, section, depth + 1);
	line(out, depth, "},\n");
}

void symbol_body(FILE *out, const struct vx_bf *bf, const struct vx_bf_symbol *symbol, unsigned depth)
{
	// The name is used as is: the cache only takes symbols with a non-empty name.
	member_open(out, depth, symbol->name);
	vx_bf_print_indent(out, depth + 1);
	const char *section = symbol->section != nullptr ? symbol->section->name : nullptr;
	fprintf(out, "\"section\": \"%s\",\n", section != nullptr && section[0] != '\0' ? section : "<none>");
	if (bf->adapter->print_symbol != nullptr)
		bf->adapter->print_symbol(out, symbol, depth + 1);
	line(out, depth, "},\n");
}

uint32_t section_count(const struct vx_bf *bf)
{
	uint32_t n = 0;
	// Unset indices leave null slots, which are skipped: with capacity 4 and slots 0 and 2 set,
	// the count is 2.
	for (uint32_t i = 0; i < bf->sections.capacity; i++)
		n += bf->sections.value[i] != nullptr;
	return n;
}

} // namespace

void vx_bf_print(FILE *out, struct vx_bf *bf, uint32_t)
{
	// The load result is not checked, so after a failed load the listing shows whatever the cache
	// holds.
	if (!(bf->state & VX_BF_STATE_SYMTAB))
		vx_bf_symtab(bf);
	// Two characters per build-id byte, plus the terminator.
	char build[2 * VX_BF_BUILD_ID_MAX + 1];
	vx_bf_build_id_print(build, &bf->build);

	fputs("{\n", out);
	fprintf(out, "\t\"path\": \"%s\",\n", bf->path);
	fprintf(out, "\t\"format\": \"%s\",\n", vx_bf_format_str(bf->adapter->format));
	fprintf(out, "\t\"build\": \"%s\",\n", build);
	member_open(out, 1, "summary");
	fprintf(out, "\t\t\"sections\": %" PRIu32 ",\n", section_count(bf));
	// This counts the address array, which can hold copies of one name at other addresses, so it
	// can exceed the number of distinct names.
	fprintf(out, "\t\t\"symbols\": %zu,\n", bf->symbol_cache.address.length);
	member_open(out, 2, "format");
	if (bf->adapter->print != nullptr)
		bf->adapter->print(out, bf, 3);
	line(out, 2, "},\n");
	line(out, 1, "},\n");

	member_open(out, 1, "sections");
	for (uint32_t i = 0; i < bf->sections.capacity; i++) {
		auto *section = static_cast<const struct vx_bf_section *>(bf->sections.value[i]);
		if (section != nullptr)
			section_body(out, section, 2);
	}
	line(out, 1, "},\n");

	member_open(out, 1, "symbols");
	const auto &a = bf->symbol_cache.address;
	// After a load the array is in address order, so symbols are listed that way.
	for (size_t i = 0; i < a.length; i++)
		symbol_body(out, bf, a.symbol[i], 2);
	line(out, 1, "}\n");
	fputs("}\n", out);
}

// The file argument is not used; section_body reaches the file through the section.
void vx_bf_section_print(FILE *out, struct vx_bf *, struct vx_bf_section *section, uint32_t)
{
	if (section != nullptr)
		section_body(out, section, 0);
}
