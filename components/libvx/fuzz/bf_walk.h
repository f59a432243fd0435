// Shared by the fuzz targets that open their input as a file: writing the
// input to a file, and walking everything the binary-file layer serves
// (every section, the notes, the maps, the symbols, the dynamic section,
// the interpreter and the debug link), touching each byte handed out.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_file.h"
#include "vx/bf.h"
#include "vx/so.h"
#include "vx/vx.h"

namespace {

uint32_t walk_sections(vx_bf *bf)
{
	uint32_t sum = 0;
	for (uint32_t i = 0; i < bf->sections.capacity; i++) {
		vx_bf_section *s = vx_bf_section_get(bf, i);
		if (s == nullptr)
			continue;
		if (s->name != nullptr)
			sum += touch(s->name, strlen(s->name));
		size_t size = 0;
		vx_bf_section_chdr chdr{};
		if (const void *data = vx_bf_section_read(bf, s, &size, &chdr))
			sum += touch(data, size);
		struct vx_bf_section_stat st{};
		vx_bf_section_stat(s, &st);
	}
	return sum;
}

uint32_t walk_notes(vx_bf *bf)
{
	uint32_t sum = 0;
	vx_bf_note_iterator it{};
	if (!vx_bf_note_iterator_init(&it, bf))
		return 0;
	vx_bf_note note{};
	while (vx_bf_note_iterator_next(&it, &note) == VX_BF_ITER_OK) {
		if (note.name != nullptr)
			sum += touch(note.name, strlen(note.name));
		sum += touch(note.data, note.data_size);
	}
	vx_bf_note_iterator_deinit(&it);
	return sum;
}

void walk_maps(vx_bf *bf)
{
	vx_bf_map_iterator it{};
	if (vx_bf_map_iterator_init(&it, bf, nullptr)) {
		vx_bf_map map{};
		while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
		}
		vx_bf_map_iterator_deinit(&it);
	}
	vx_bf_segment_md md{};
	vx_bf_segment_stat(bf, &md);
	vx_bf_segment_stat_deinit(&md);
}

uint32_t walk_dynamic(vx_bf *bf)
{
	uint32_t sum = 0;
	if (const char *interp = vx_bf_get_interp_path(bf))
		sum += touch(interp, strlen(interp));
	if (const char *link = bf->adapter->get_debug_link(bf))
		sum += touch(link, strlen(link));
	vx_so_resolver r{};
	if (char *list = vx_bf_shared_objects(bf, &r)) {
		for (const char *p = list; *p != '\0'; p += strlen(p) + 1)
			sum += touch(p, strlen(p));
		free(list);
	}
	if (r.flag & VX_SO_F_RPATH_OWNED)
		free(r.rpath);
	if (r.flag & VX_SO_F_RUNPATH_OWNED)
		free(r.runpath);
	vx_bf_debug_base(bf, nullptr);
	vx_bf_get_text_section(bf);
	return sum;
}

// Opens the input and walks it; false when it did not open.
// Every cached symbol: its demangled name, and the address lookups at,
// inside and just below it.
uint32_t walk_symbols(vx_bf *bf)
{
	uint32_t sum = 0;
	vx_bf_symbol_iterator it{};
	if (!vx_bf_symbol_iterator_init(&it, bf))
		return 0;
	vx_bf_symbol sym{};
	while (vx_bf_symbol_iterator_next(&it, &sym) == VX_BF_ITER_OK) {
		if (vx_bf_symbol *s = vx_bf_symbol_name_get(bf, sym.name)) {
			const char *name = vx_bf_symbol_demangle(s);
			sum += touch(name, strlen(name));
		}
		for (uint64_t at : {sym.address, sym.address + sym.size / 2, sym.address - 1})
			if (vx_bf_symbol *s = vx_bf_symbol_address_get(bf, at - bf->base.vaddr_64 + bf->map))
				sum += static_cast<uint32_t>(s->size);
	}
	return sum;
}

bool open_and_walk(const uint8_t *data, size_t size)
{
	static bool started = [] {
		vx_config config{};
		config.random.set = true;
		return vx_init(&config);
	}();
	if (!started || !write_input(data, size))
		return false;
	vx_bf *bf = vx_bf_open(input_path(), 0, 0);
	if (bf == nullptr)
		return false;
	volatile uint32_t sum = walk_sections(bf) + walk_notes(bf) + walk_dynamic(bf);
	(void)sum;
	walk_maps(bf);
	vx_bf_symtab(bf);
	sum = sum + walk_symbols(bf);
	vx_bf_close(bf);
	return true;
}

} // namespace
