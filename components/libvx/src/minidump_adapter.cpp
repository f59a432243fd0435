// The minidump adapter: a minidump opened as a core-like binary file. It
// has no debugging information; every such request is answered empty.
#include <cstdlib>
#include <cstring>

#include "vx/dwarf_lvm.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/minidump.h"

namespace {

// Logs the slot that asked; LIBVX_MINIDUMP_ASSERT makes it fatal so that a
// caller asking a minidump for sections or symbols is found at once.
void minidump_ignore_debug_info_request(const char *function)
{
	vx_log_debug("%s tried to read debug info from a minidump?", function);
	// Any value of the variable, even an empty one, makes the request fatal.
	if (getenv("LIBVX_MINIDUMP_ASSERT") != nullptr)
		abort();
}

// A null object is accepted, so every failure path in minidump_open can call release. The dump is
// unloaded before the mapping it was loaded from is unmapped, and the object is freed last.
void release(struct minidump_object *o)
{
	if (o == nullptr)
		return;
	minidump_unload(&o->dump);
	vx_bf_munmap(&o->map);
	free(o);
}

bool minidump_open(struct vx_bf *bf, void **md, struct vx_bf_header_md *header, bool *filled)
{
	*md = nullptr;
	// The outputs are reset first, so every failed open leaves *md null and *filled false.
	if (filled != nullptr)
		*filled = false;
	// Every file opened is offered here before the ELF adapter: the
	// signature alone turns the others away without mapping them.
	uint32_t signature = 0;
	// Either byte order of the signature is accepted. A short read also turns the file away.
	if (vx_bf_pread(bf, &signature, sizeof(signature), 0) != sizeof(signature) ||
	    (signature != MINIDUMP_SIGNATURE && signature != MINIDUMP_SIGNATURE_SWAPPED))
		return false;
	auto *o = static_cast<struct minidump_object *>(calloc(1, sizeof(struct minidump_object)));
	if (o == nullptr)
		return false;
	size_t size = static_cast<size_t>(bf->st.st_size);
	// Shorter than a header: not a minidump, and nothing to map.
	const void *bytes = size >= sizeof(MINIDUMP_HEADER) ? vx_bf_mmap(&o->map, bf, size, 0) : nullptr;
	struct minidump_error error{};
	// The dump is loaded directly from the mapped bytes. On failure, the object and its mapping
	// are released together.
	if (bytes == nullptr || !minidump_load(nullptr, bytes, &o->dump, size, FROM_MEMORY, &error)) {
		release(o);
		return false;
	}
	MINIDUMP_SYSTEM_INFO info;
	// Only these four platforms are accepted. Any other platform, or missing system info, is
	// logged and rejected.
	if (!minidump_systeminfo_stat(&o->dump, &info) ||
	    (info.PlatformId != MD_OS_MAC_OS_X && info.PlatformId != MD_OS_IOS && info.PlatformId != MD_OS_LINUX &&
	        info.PlatformId != MD_OS_ANDROID)) {
		vx_log_error("Minidump comes from an unsupported platform.");
		release(o);
		return false;
	}
	// 32-bit x86 and x86 on Win64 are recorded as VX_ARCH_T_X86_64. An unknown CPU still opens, as
	// VX_ARCH_T_UNKNOWN.
	switch (info.ProcessorArchitecture) {
	case MD_CPU_X86:
	case MD_CPU_AMD64:
	case MD_CPU_IA32_ON_WIN64: bf->arch_type = VX_ARCH_T_X86_64; break;
	case MD_CPU_ARM64: bf->arch_type = VX_ARCH_T_AARCH64; break;
	default: bf->arch_type = VX_ARCH_T_UNKNOWN; break;
	}
	if (header != nullptr) {
		*header = {};
		// A bitness of 64 gives class 64, and any other value gives class 32. *filled becomes true
		// only when a header was given and filled.
		header->class_ = o->dump.bitness == 64 ? VX_BF_CLASS_64 : VX_BF_CLASS_32;
		if (filled != nullptr)
			*filled = true;
	}
	vx_bf_type_set(bf, VX_BF_TYPE_CORE);
	*md = o;
	return true;
}

void minidump_destroy(struct vx_bf *bf)
{
	// bf->md is cleared after release, so a second destroy passes nullptr and does nothing.
	release(static_cast<struct minidump_object *>(bf->md));
	bf->md = nullptr;
}

bool minidump_read(struct vx_bf *)
{
	// Everything is loaded in minidump_open, so there is nothing left to read.
	return true;
}

struct vx_bf *minidump_pair(struct vx_bf *)
{
	// Each debug-information slot below logs through minidump_ignore_debug_info_request and
	// returns an empty answer: nullptr, 0 or false.
	minidump_ignore_debug_info_request("minidump_pair");
	return nullptr;
}

const void *minidump_read_section_adapter(struct vx_bf *, struct vx_bf_section *, size_t *size,
    struct vx_bf_section_chdr *)
{
	minidump_ignore_debug_info_request("minidump_read_section_adapter");
	// The size is zeroed when asked for, so a caller sees an empty section.
	if (size != nullptr)
		*size = 0;
	return nullptr;
}

bool minidump_section_stat(const struct vx_bf_section *, struct vx_bf_section_stat *)
{
	minidump_ignore_debug_info_request("minidump_section_stat");
	return false;
}

bool minidump_segment_stat(struct vx_bf *, struct vx_bf_segment_md *)
{
	minidump_ignore_debug_info_request("minidump_segment_stat");
	return false;
}

bool minidump_header_stat(struct vx_bf *, struct vx_bf_header_md *)
{
	minidump_ignore_debug_info_request("minidump_header_stat");
	return false;
}

void minidump_print(FILE *out, struct vx_bf *bf, unsigned indent)
{
	const struct minidump *d = minidump_of(bf);
	char prefix[64] = {};
	// At most 63 tabs are written, which keeps the prefix terminated.
	for (unsigned i = 0; i < indent && i + 1 < sizeof(prefix); i++)
		prefix[i] = '\t';
	fprintf(out, "%s\"type\" : \"minidump\",\n", prefix);
	struct breakpad_cpuinfo *cpus;
	size_t n;
	// Only the first CPU's vendor, family and model are printed.
	if (minidump_cpuinfo_stat(d, &cpus, &n) && n > 0)
		fprintf(out, "%s\"machine\" : \"%s family %d model %d\",\n", prefix, cpus[0].vendor, cpus[0].family,
		    cpus[0].model);
	else
		fprintf(out, "%s\"machine\" : \"unknown\",\n", prefix);
	if (n > 0)
		minidump_cpuinfo_free(cpus, n);
	// The class follows the same rule as in minidump_open: 64 bits gives class 64, anything else
	// class 32.
	fprintf(out, "%s\"class\" : \"%s\",\n", prefix,
	    vx_bf_class_str(d->bitness == 64 ? VX_BF_CLASS_64 : VX_BF_CLASS_32));
	fprintf(out, "%s\"data\" : \"%s\",\n", prefix, d->big_endian ? "big-endian" : "little-endian");
}

void minidump_shdr_print(FILE *, const struct vx_bf_section *, unsigned)
{
	minidump_ignore_debug_info_request("minidump_shdr_print");
}

void minidump_symbol_print(FILE *, const struct vx_bf_symbol *, unsigned)
{
	minidump_ignore_debug_info_request("minidump_symbol_print");
}

size_t minidump_symtab(struct vx_bf *, vx_bf_symtab_filter_fn_t *, void *)
{
	minidump_ignore_debug_info_request("minidump_symtab");
	return 0;
}

struct vx_bf_section *minidump_get_text_section(struct vx_bf *)
{
	minidump_ignore_debug_info_request("minidump_get_text_section");
	return nullptr;
}

const char *minidump_interp_path(struct vx_bf *)
{
	minidump_ignore_debug_info_request("minidump_interp_path");
	return nullptr;
}

char *minidump_shared_objects(struct vx_bf *, struct vx_so_resolver *)
{
	minidump_ignore_debug_info_request("minidump_shared_objects");
	return nullptr;
}

uint64_t minidump_debug_base(struct vx_bf *, struct vx_process *)
{
	minidump_ignore_debug_info_request("minidump_debug_base");
	return 0;
}

const char *minidump_get_debug_link(struct vx_bf *)
{
	minidump_ignore_debug_info_request("minidump_get_debug_link");
	return nullptr;
}

bool minidump_linker_load(struct vx_bf *bf, vx_linker_load_callback_fn_t callback, void *closure)
{
	const struct minidump *d = minidump_of(bf);
	struct minidump_module_iterator it;
	minidump_module_iterator_init(&it, d);
	MINIDUMP_MODULE m;
	enum minidump_iterator_res r;
	while ((r = minidump_module_iterator_next(&it, &m)) == MINIDUMP_ITER_OK) {
		char *name = minidump_get_module_name(d, &m);
		// Modules without a readable name are skipped.
		if (name == nullptr)
			continue;
		// BaseOfImage is passed twice, followed by the image size. The name is freed after the
		// callback returns, so the callback must copy it if it keeps it.
		callback(name, m.BaseOfImage, m.BaseOfImage, m.SizeOfImage, closure);
		free(name);
	}
	// The result is true only when iteration ended normally. On an error partway through,
	// callbacks already made are not undone.
	return r == MINIDUMP_ITER_DONE;
}

bool minidump_get_uname(struct vx_bf *bf, struct utsname *uts)
{
	return minidump_uname(minidump_of(bf), uts);
}

// With an auxiliary vector the caller finds the executable through
// AT_ENTRY; otherwise the first module is the executable.
bool minidump_exec_base_addr(struct vx_bf *bf, uint64_t *address)
{
	const struct minidump *d = minidump_of(bf);
	MINIDUMP_MODULE m;
	// The call also fails when the main module cannot be read. *address is written only on
	// success.
	if (d->breakpad.auxv != nullptr || !minidump_main_module_stat(d, &m))
		return false;
	*address = m.BaseOfImage;
	return true;
}

// The map, note and thread iterators and the uname come from the minidump reader. Frame, line and
// filename resolution use the library's generic resolvers.
struct vx_bf_adapter minidump_adapter = {
    .open = minidump_open,
    .read = minidump_read,
    .pair = minidump_pair,
    .read_section = minidump_read_section_adapter,
    .section_stat = minidump_section_stat,
    .segment_stat = minidump_segment_stat,
    .header_stat = minidump_header_stat,
    .print = minidump_print,
    .print_section = minidump_shdr_print,
    .print_symbol = minidump_symbol_print,
    .symtab = minidump_symtab,
    .get_text_section = minidump_get_text_section,
    .get_interpreter_path = minidump_interp_path,
    .get_shared_objects = minidump_shared_objects,
    .get_debug_base = minidump_debug_base,
    .map_iterator_init = minidump_map_iterator_init,
    .map_iterator_next = minidump_map_iterator_next,
    .map_iterator_deinit = minidump_map_iterator_deinit,
    .note_iterator_init = minidump_note_iterator_init,
    .note_iterator_next = minidump_note_iterator_next,
    .note_iterator_deinit = minidump_note_iterator_deinit,
    .thr_iterator_init = minidump_thr_iter_init,
    .thr_iterator_next = minidump_thr_iter_next,
    .thr_iterator_deinit = minidump_thr_iter_deinit,
    .get_debug_link = minidump_get_debug_link,
    .linker_load = minidump_linker_load,
    .get_uname = minidump_get_uname,
    .destroy = minidump_destroy,
    .format = VX_BF_FORMAT_MINIDUMP,
    ._linkage = nullptr,
    .resolve_frame = vx_bf_resolve_frame,
    .resolve_line = vx_bf_resolve_pc,
    .resolve_filename = vx_dwarf_lvm_file,
    .exec_base_addr = minidump_exec_base_addr,
};

} // namespace

bool vx_minidump_init(void)
{
	// The result is whatever the registration returns.
	return vx_bf_adapter_register(&minidump_adapter);
}
