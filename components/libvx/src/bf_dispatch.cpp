// Plain accessors of a file and the questions forwarded to its adapter.
#include <cstdlib>

#include "vx/dwarf.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"

const char *vx_bf_format_str(enum vx_bf_format format)
{
	switch (format) {
	case VX_BF_FORMAT_ELF: return "ELF";
	case VX_BF_FORMAT_MACHO: return "Mach-O";
	case VX_BF_FORMAT_MINIDUMP: return "minidump";
	case VX_BF_FORMAT_SYMB: return "symb";
	default: return "unknown";
	}
}

void vx_bf_class_set(struct vx_bf *bf, enum vx_bf_class cls)
{
	// NATIVE is stored as 64-bit, so the stored class is never NATIVE when set through here.
	bf->class_ = cls == VX_BF_CLASS_NATIVE ? VX_BF_CLASS_64 : cls;
}

enum vx_bf_class vx_bf_class_get(const struct vx_bf *bf)
{
	return bf->class_ == VX_BF_CLASS_NATIVE ? VX_BF_CLASS_64 : bf->class_;
}

enum vx_dwarf_debug_class vx_bf_debug_class_get(const struct vx_bf *bf)
{
	// Any class other than 32-bit, including none, reads as 64-bit DWARF.
	return vx_bf_class_get(bf) == VX_BF_CLASS_32 ? VX_DWARF_DEBUG_CLASS_32 : VX_DWARF_DEBUG_CLASS_64;
}

const char *vx_bf_class_str(enum vx_bf_class cls)
{
	switch (cls) {
	case VX_BF_CLASS_32: return "32-bit";
	case VX_BF_CLASS_64: return "64-bit";
	default: return "none";
	}
}

void vx_bf_type_set(struct vx_bf *bf, enum vx_bf_type type)
{
	bf->type = type;
}

void vx_bf_entry_set(struct vx_bf *bf, uint64_t entry)
{
	bf->entry = entry;
}

void vx_bf_link_map_set(struct vx_bf *bf, uint64_t link_map)
{
	// A DWARF object built later takes its copy then.
	bf->link_map = link_map;
	// The state bit is checked so that only a DWARF object already built is updated.
	if ((bf->state & VX_BF_STATE_DWARF) && bf->dwarf != nullptr)
		bf->dwarf->link_map = link_map;
}

enum vx_arch_type vx_bf_get_arch_type(const struct vx_bf *bf)
{
	return bf->arch_type;
}

// Copies only the load placement. The type is not copied, so vx_bf_relocate on to still follows
// its own type.
void vx_bf_copy_mapping(struct vx_bf *to, const struct vx_bf *from)
{
	to->map = from->map;
	to->link_map = from->link_map;
	to->tls_base = from->tls_base;
	to->base = from->base;
}

// The bias is the load address minus the linked base: map 0x7f0000001000 and base 0x1000 give
// 0x7f0000000000. Files that are neither shared nor relocatable give 0.
uint64_t vx_bf_relocate(const struct vx_bf *bf)
{
	if (bf->type == VX_BF_TYPE_DYN || bf->type == VX_BF_TYPE_REL)
		return bf->map - bf->base.vaddr_64;
	return 0;
}

// A missing adapter hook reads as failure. Like every forwarder here, it needs a file that opened
// with an adapter.
bool vx_bf_header_stat(struct vx_bf *bf, struct vx_bf_header_md *header)
{
	return bf->adapter->header_stat != nullptr && bf->adapter->header_stat(bf, header);
}

bool vx_bf_segment_stat(struct vx_bf *bf, struct vx_bf_segment_md *md)
{
	return bf->adapter->segment_stat != nullptr && bf->adapter->segment_stat(bf, md);
}

// The fields are reset, so a second call frees nullptr and changes nothing.
void vx_bf_segment_stat_deinit(struct vx_bf_segment_md *md)
{
	free(md->load);
	md->load = nullptr;
	md->load_count = 0;
}

const char *vx_bf_get_interp_path(struct vx_bf *bf)
{
	if (bf->adapter->get_interpreter_path == nullptr)
		return nullptr;
	return bf->adapter->get_interpreter_path(bf);
}

char *vx_bf_shared_objects(struct vx_bf *bf, struct vx_so_resolver *resolver)
{
	if (bf->adapter->get_shared_objects == nullptr)
		return nullptr;
	return bf->adapter->get_shared_objects(bf, resolver);
}

uint64_t vx_bf_debug_base(struct vx_bf *bf, struct vx_process *process)
{
	if (bf->adapter->get_debug_base == nullptr)
		return 0;
	return bf->adapter->get_debug_base(bf, process);
}

struct vx_bf_section *vx_bf_get_text_section(struct vx_bf *bf)
{
	struct vx_bf_section *text = nullptr;
	if (bf->adapter->get_text_section != nullptr)
		text = bf->adapter->get_text_section(bf);
	if (text == nullptr)
		vx_log_error("binary file %s has no text section", bf->path);
	return text;
}

bool vx_bf_has_linker_load(const struct vx_bf *bf)
{
	return bf->adapter->linker_load != nullptr;
}

bool vx_bf_linker_load(struct vx_bf *bf, vx_linker_load_callback_fn_t cb, void *closure)
{
	return bf->adapter->linker_load != nullptr && bf->adapter->linker_load(bf, cb, closure);
}

// The adapter's answer is tried first, then the host's own uname.
bool vx_bf_get_uname(struct vx_bf *bf, struct utsname *uts)
{
	if (bf->adapter->get_uname != nullptr && bf->adapter->get_uname(bf, uts))
		return true;
	return uname(uts) == 0;
}

// The default hook reports no base address.
bool vx_bf_default_exec_base_addr(struct vx_bf *, uint64_t *)
{
	return false;
}
