// Mach-O load commands: the walk over them, segments with their sections,
// and the symbol-table command's place.
#include <cstring>

#include "vx/internal/log.h"
#include "vx/internal/macho.h"

using vxi::Cursor;

namespace {

unsigned long at_file(const macho_object *o, uint64_t relative)
{
	return static_cast<unsigned long>(o->offset + relative);
}

// The sections of a segment follow its command, all inside its cmdsize.
bool read_sections(vx_bf *bf, macho_object *o, uint64_t command, const macho_segment_command &seg)
{
	uint64_t first = command + MACHO_SEGMENT_SIZE;
	if (uint64_t{seg.nsects} * MACHO_SECTION_SIZE > seg.cmdsize - MACHO_SEGMENT_SIZE) {
		vx_log_warning_in("macho_read", "unable to read Mach-O section at offset: %#lx",
		    at_file(o, first));
		return false;
	}
	for (uint32_t k = 0; k < seg.nsects; k++) {
		uint64_t at = first + uint64_t{k} * MACHO_SECTION_SIZE;
		uint8_t raw[MACHO_SECTION_SIZE];
		macho_section s{};
		if (!macho_pread(bf, raw, sizeof(raw), o->offset + at) ||
		    !macho_section_decode(Cursor(raw, sizeof(raw)), s.section) ||
		    !vx_bf_section_set(bf, nullptr, o->nsections, &s, sizeof(s))) {
			vx_log_warning_in("macho_read", "unable to read Mach-O section at offset: %#lx",
			    at_file(o, at));
			return false;
		}
		o->nsections++;
	}
	return true;
}

bool read_segment(vx_bf *bf, macho_object *o, uint64_t command, uint32_t cmdsize)
{
	uint8_t raw[MACHO_SEGMENT_SIZE];
	macho_segment segment{};
	if (cmdsize < MACHO_SEGMENT_SIZE || !macho_pread(bf, raw, sizeof(raw), o->offset + command) ||
	    !macho_segment_decode(Cursor(raw, sizeof(raw)), segment.seg)) {
		vx_log_warning_in("macho_read", "unexpected failure reading segment command  at offset %#lx",
		    at_file(o, command));
		return false;
	}
	// The walk measured the command by the cmdsize it read first.
	segment.seg.cmdsize = cmdsize;
	o->msegs.push_back(segment);
	o->nsegments++;
	return read_sections(bf, o, command, segment.seg);
}

// A section's name is its sectname, NUL-terminated; a name filling all 16
// bytes runs on into segname, and never further than that.
void name_sections(vx_bf *bf, macho_object *o)
{
	for (uint32_t i = 0; i < o->nsections; i++) {
		vx_bf_section *section = vx_bf_section_get(bf, i);
		if (section == nullptr)
			continue;
		macho_section *s = macho_section_md(section);
		memcpy(s->name, s->section.sectname, MACHO_NAME_SIZE);
		memcpy(s->name + MACHO_NAME_SIZE, s->section.segname, MACHO_NAME_SIZE);
		s->name[2 * MACHO_NAME_SIZE] = '\0';
		vx_bf_section_assoc_name(bf, section, s->name);
	}
}

} // namespace

bool macho_read(vx_bf *bf)
{
	macho_object *o = macho_md(bf);
	uint64_t at = MACHO_HEADER_SIZE;
	for (uint32_t i = 0; i < o->hdr.ncmds; i++) {
		uint8_t raw[MACHO_LOAD_COMMAND_SIZE];
		uint32_t cmd = 0, cmdsize = 0;
		Cursor c(raw, sizeof(raw));
		// A command shorter than its own head, or running past the image,
		// ends the walk: the next one could not be placed.
		if (!vxi::range_ok(at, sizeof(raw), o->size) || !macho_pread(bf, raw, sizeof(raw), o->offset + at) ||
		    !c.u32(cmd) || !c.u32(cmdsize) || cmdsize < MACHO_LOAD_COMMAND_SIZE ||
		    !vxi::range_ok(at, cmdsize, o->size)) {
			vx_log_warning("unable to read load command header at offset: %#lx", at_file(o, at));
			return false;
		}
		if (cmd == LC_SYMTAB) {
			if (o->symtab_offset != 0)
				vx_log_warning("multiple LC_SYMTAB load commands encountered; using the last one found at offset %#lx.",
				    at_file(o, at));
			o->symtab_offset = o->offset + at;
		} else if (cmd == LC_SEGMENT_64 && !read_segment(bf, o, at, cmdsize)) {
			return false;
		}
		at += cmdsize;
	}
	for (const macho_segment &s : o->msegs) {
		if (s.seg.initprot & VM_PROT_EXECUTE) {
			bf->base.vaddr_64 = s.seg.vmaddr;
			break;
		}
	}
	name_sections(bf, o);
	return true;
}
