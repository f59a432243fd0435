// The SYMB binary-file adapter: a SYMB symbol file opened as a vx_bf with
// symbols, source lines and inline frames, where a module has no
// debugging information of its own.
#include <strings.h>
#include <sys/queue.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "symb/symb_c.h"
#include "symb_object.h"
#include "vx/bf.h"
#include "vx/dwarf_lvm.h"
#include "vx/frame.h"
#include "vx/internal/log.h"
#include "vx/resolve.h"
#include "vx/vx_unwind.h"

namespace {

symb_object *object_of(struct vx_bf *bf)
{
	return static_cast<symb_object *>(bf->md);
}

// Names are matched without regard to case. Anything else, including a missing name, is unknown.
enum vx_arch_type arch_from_name(const char *name)
{
	if (name == nullptr)
		return VX_ARCH_T_UNKNOWN;
	for (const char *x86 : {"x86_64", "amd64", "x86-64", "x64"})
		if (strcasecmp(name, x86) == 0)
			return VX_ARCH_T_X86_64;
	for (const char *arm : {"aarch64", "arm64"})
		if (strcasecmp(name, arm) == 0)
			return VX_ARCH_T_AARCH64;
	return VX_ARCH_T_UNKNOWN;
}

// Every failure in symb_open after the calloc ends here, so fields not yet set up are still zero.
void release(symb_object *object)
{
	if (object == nullptr)
		return;
	symb_reader_destroy(object->reader);
	vx_bf_munmap(&object->mmap);
	free(object);
}

bool symb_open(struct vx_bf *bf, void **md, struct vx_bf_header_md *, bool *)
{
	*md = nullptr;
	char magic[4];
	// A file that lacks the SYMB magic is declined before anything is allocated.
	if (vx_bf_pread(bf, magic, sizeof(magic), 0) != sizeof(magic) || memcmp(magic, "SYMB", 4) != 0)
		return false;
	auto *object = static_cast<symb_object *>(calloc(1, sizeof(symb_object)));
	if (object == nullptr) {
		vx_log_error("Failed to allocate symb object");
		return false;
	}
	// The whole file is mapped, and the reader and later queries work on that mapping.
	size_t size = static_cast<size_t>(bf->st.st_size);
	void *image = vx_bf_mmap(&object->mmap, bf, size, 0);
	if (image == nullptr) {
		vx_log_error("Failed to mmap symb file");
		release(object);
		return false;
	}
	if (!symb_reader_init(&object->reader, image, size)) {
		vx_log_error("Failed to initialize symb reader");
		release(object);
		return false;
	}
	// The file may come from anywhere: every table and string is checked
	// once here, before any query reads it.
	if (!symb_validate(image, size, nullptr)) {
		vx_log_error("Failed to validate symb file");
		release(object);
		return false;
	}
	bf->arch_type = arch_from_name(symb_reader_arch(object->reader));
	vx_bf_type_set(bf, VX_BF_TYPE_OTHER);
	*md = object;
	return true;
}

// Nothing is read eagerly: every query goes through the reader over the mapped image.
bool symb_adapter_read(struct vx_bf *)
{
	return true;
}

struct vx_bf *symb_pair(struct vx_bf *)
{
	return nullptr;
}

// The section, segment and header queries below report nothing for this format.
const void *symb_read_section_adapter(struct vx_bf *, struct vx_bf_section *, size_t *, struct vx_bf_section_chdr *)
{
	return nullptr;
}

bool symb_section_stat(const struct vx_bf_section *, struct vx_bf_section_stat *)
{
	return false;
}

bool symb_segment_stat(struct vx_bf *, struct vx_bf_segment_md *)
{
	return false;
}

bool symb_header_stat(struct vx_bf *, struct vx_bf_header_md *)
{
	return false;
}

void symb_ehdr_print(FILE *, struct vx_bf *, unsigned) {}
void symb_shdr_print(FILE *, const struct vx_bf_section *, unsigned) {}
void symb_symbol_print(FILE *, const struct vx_bf_symbol *, unsigned) {}

// Calls visit (name, address, size, is public) for every function record,
// then every public record, with the sizes the file gives them.
template <typename Visit>
void for_each_record(symb_reader *reader, Visit visit)
{
	// Records whose metadata lookup fails are skipped without a call.
	const char *name;
	uint32_t address, size;
	for (uint64_t i = 0, n = symb_num_functions(reader); i < n; i++)
		if (symb_function_md_at_index(reader, i, &name, &address, &size))
			visit(name, address, size, false);
	for (uint64_t i = 0, n = symb_num_publics(reader); i < n; i++)
		if (symb_public_md_at_index(reader, i, &name, &address, &size))
			visit(name, address, size, true);
}

// A public symbol's extent in the symbol table: up to the next function or
// public above it (starts: every record's address, sorted). Reaching on to
// the next public, as the file's own size does, would take in the
// functions between, and the address search could answer the public where
// a function record covers the address.
uint64_t public_extent(const std::vector<uint32_t> &starts, uint32_t address)
{
	// upper_bound skips records at the same address. For example, with starts {0x100, 0x140,
	// 0x200}, a public at 0x140 gets 0xc0 even if a function also starts at 0x140.
	auto next = std::upper_bound(starts.begin(), starts.end(), address);
	return next == starts.end() ? uint64_t(SYMB_PUBLIC_LAST_SIZE) : *next - address;
}

size_t symb_symtab(struct vx_bf *bf, vx_bf_symtab_filter_fn_t *filter, void *closure)
{
	symb_object *object = object_of(bf);
	if (object == nullptr) {
		vx_log_error("unexpected: symb metadata not available");
		return 0;
	}
	std::vector<uint32_t> starts;
	// starts takes every record, named or not, so unnamed ones still bound the publics below them.
	for_each_record(object->reader, [&](const char *, uint32_t address, uint32_t, bool) { starts.push_back(address); });
	std::sort(starts.begin(), starts.end());
	size_t added = 0;
	for_each_record(object->reader, [&](const char *name, uint32_t address, uint32_t size, bool is_public) {
		// A public written without its name stays out of the table (and
		// away from the filter), though it still ends the one below it.
		if (name == nullptr)
			return;
		struct vx_bf_symbol symbol = {};
		symbol.bf = bf;
		symbol.name = name;
		symbol.address = address;
		// Function records keep the size the file gives them.
		symbol.size = is_public ? public_extent(starts, address) : size;
		if (filter != nullptr && !filter(&symbol, closure, 0))
			return;
		// Only symbols that were actually cached are counted in the result.
		if (vx_bf_symbol_cache(bf, &symbol, nullptr, nullptr, 0))
			added++;
	});
	return added;
}

struct vx_bf_section *symb_get_text_section(struct vx_bf *)
{
	return nullptr;
}

const char *symb_interp_path(struct vx_bf *)
{
	return nullptr;
}

// No needed list, so the file brings no dependencies.
char *symb_shared_objects(struct vx_bf *, struct vx_so_resolver *)
{
	return nullptr;
}

uint64_t symb_debug_base(struct vx_bf *, struct vx_process *)
{
	return 0;
}

bool symb_map_iterator_init(struct vx_bf_map_iterator *, struct vx_bf *, uint32_t *)
{
	return false;
}

enum vx_bf_iterator_result symb_map_iterator_next(struct vx_bf_map_iterator *, struct vx_bf_map *)
{
	return VX_BF_ITER_ERROR;
}

bool symb_note_iterator_init(struct vx_bf_note_iterator *)
{
	return false;
}

enum vx_bf_iterator_result symb_note_iterator_next(struct vx_bf_note_iterator *, struct vx_bf_note *)
{
	return VX_BF_ITER_ERROR;
}

void symb_note_iterator_deinit(struct vx_bf_note_iterator *) {}

const char *symb_debug_link(struct vx_bf *)
{
	return nullptr;
}

void symb_destroy(struct vx_bf *bf)
{
	release(object_of(bf));
	bf->md = nullptr;
}

// Inline frames: one per inline record covering the frame's address,
// reported outermost first, each pushed at the head of the frame's list.
struct InlineContext {
	// object is the source of the line last recorded by symb_resolve_line.
	symb_object *object;
	struct vx_frame *frame;
	// parent is the innermost frame built so far. It starts as the physical frame.
	struct vx_frame *parent;
};

bool for_each_inline(const char *name, uint32_t source_file_id, uint32_t line, void *closure)
{
	auto *ctx = static_cast<InlineContext *>(closure);
	auto *f = static_cast<struct vx_frame *>(calloc(1, sizeof(struct vx_frame)));
	if (f == nullptr) {
		vx_log_error_in("symb_resolve_frame", "failed allocating inline frame");
		return false;
	}
	vx_frame_init(f, &ctx->frame->cursor);
	f->cfa = ctx->frame->cfa;
	f->frame_base = ctx->frame->frame_base;
	f->name = name;
	// Each new frame takes the line last recorded by symb_resolve_line on this object;
	// vx_resolve_frame runs line resolution first when VX_RESOLVE_LINE is also set. The innermost
	// frame keeps this line.
	f->il = {ctx->object->last_frame_file_id, ctx->object->last_frame_line};
	f->parent = ctx->parent;
	// Inserting at the head leaves the innermost frame first in the list.
	TAILQ_INSERT_HEAD(&ctx->frame->inlined.head, f, inlined.link);
	// The frame above gets this record's call site in place of the pc's line. The file id is
	// stored plus one, so 0 means none.
	ctx->parent->il = {uint64_t(source_file_id) + 1, line};
	ctx->parent = f;
	return true;
}

bool symb_resolve_frame(struct vx_bf *bf, struct vx_frame *frame, uint32_t flags)
{
	// Only inline expansion happens here, so without VX_RESOLVE_INLINE there is nothing to do.
	if (!(flags & VX_RESOLVE_INLINE))
		return true;
	// The outcome is cached in the flags, so a second call neither adds duplicate inline frames
	// nor retries a failure.
	if (frame->flags & VX_FRAME_F_RESOLVED)
		return true;
	if (frame->flags & VX_FRAME_F_FAILED)
		return false;
	symb_object *object = object_of(bf);
	if (object == nullptr) {
		vx_log_error("unexpected: symb metadata not available");
		vx_error_set(&frame->error, "symb metadata not available", 0);
		frame->flags |= VX_FRAME_F_FAILED;
		return false;
	}
	const vx_unwind_cursor &cursor = frame->cursor;
	// The bias maps the process address to the file's address space.
	uint64_t address = cursor.registers.ip - symb_bias(bf);
	// A caller's ip is its return address, so one is taken off unless a signal interrupted the
	// frame. For example, ip 0x1005 with bias 0x1000 gives 0x4.
	if (cursor.callee != nullptr && !(cursor.flags & (VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGNAL_INLINED)))
		address--;
	InlineContext ctx{object, frame, frame};
	if (symb_for_each_inline_at_addr(object->reader, address, for_each_inline, &ctx)) {
		frame->flags |= VX_FRAME_F_RESOLVED;
		return true;
	}
	vx_log_debug("unable to enumerate inline functions");
	// A failed frame always says why.
	vx_error_set(&frame->error, "unable to enumerate inline functions", 0);
	frame->flags |= VX_FRAME_F_FAILED;
	return false;
}

bool symb_resolve_line(struct vx_bf *bf, uint64_t pc, struct vx_line *line, uint32_t)
{
	symb_object *object = object_of(bf);
	if (object == nullptr) {
		vx_log_error("unexpected: symb metadata not available");
		return false;
	}
	// Reset first, so a failed lookup leaves no stale line for the inline frames.
	object->last_frame_file_id = 0;
	object->last_frame_line = 0;
	uint64_t address;
	uint32_t file_id, number;
	// The pc is looked up as given, and the last argument is not used.
	if (!symb_lookup_line_at_addr(object->reader, pc - symb_bias(bf), &address, &file_id, &number))
		return false;
	const char *path;
	// A missing file name still gives a line, with a null path.
	if (!symb_lookup_filename(object->reader, static_cast<int32_t>(file_id), &path)) {
		vx_log_warning("unable to find file id %u in symb file", file_id);
		path = nullptr;
	}
	*line = {};
	// The line's start is turned back into a process address.
	line->address = address + symb_bias(bf);
	line->path = path;
	line->line = number;
	// Same plus-one encoding as the inline frames' file ids, so 0 stays free for none.
	object->last_frame_file_id = uint64_t(file_id) + 1;
	object->last_frame_line = number;
	return true;
}

const char *symb_resolve_filename(struct vx_bf *bf, const struct vx_line *, int64_t index)
{
	symb_object *object = object_of(bf);
	if (object == nullptr) {
		vx_log_error("unexpected: symb metadata not available");
		return nullptr;
	}
	// The index is the "file index + 1" that line resolution records.
	const char *path;
	// vx_resolver_line calls this only with a non-zero index.
	auto file = static_cast<uint32_t>(index - 1);
	if (!symb_lookup_filename(object->reader, static_cast<int32_t>(file), &path)) {
		vx_log_warning("unable to find file id %u in symb file", file);
		return nullptr;
	}
	return path;
}

// Members left null are features this format does not offer.
struct vx_bf_adapter symb_adapter = {
    .open = symb_open,
    .read = symb_adapter_read,
    .pair = symb_pair,
    .read_section = symb_read_section_adapter,
    .section_stat = symb_section_stat,
    .segment_stat = symb_segment_stat,
    .header_stat = symb_header_stat,
    .print = symb_ehdr_print,
    .print_section = symb_shdr_print,
    .print_symbol = symb_symbol_print,
    .symtab = symb_symtab,
    .get_text_section = symb_get_text_section,
    .get_interpreter_path = symb_interp_path,
    .get_shared_objects = symb_shared_objects,
    .get_debug_base = symb_debug_base,
    .map_iterator_init = symb_map_iterator_init,
    .map_iterator_next = symb_map_iterator_next,
    .map_iterator_deinit = nullptr,
    .note_iterator_init = symb_note_iterator_init,
    .note_iterator_next = symb_note_iterator_next,
    .note_iterator_deinit = symb_note_iterator_deinit,
    .thr_iterator_init = nullptr,
    .thr_iterator_next = nullptr,
    .thr_iterator_deinit = nullptr,
    .get_debug_link = symb_debug_link,
    .linker_load = nullptr,
    .get_uname = nullptr,
    .destroy = symb_destroy,
    .format = VX_BF_FORMAT_SYMB,
    ._linkage = nullptr,
    .resolve_frame = symb_resolve_frame,
    .resolve_line = symb_resolve_line,
    .resolve_filename = symb_resolve_filename,
    .exec_base_addr = vx_bf_default_exec_base_addr,
};

} // namespace

bool vx_symb_init(void)
{
	// Returns what the registry returns.
	return vx_bf_adapter_register(&symb_adapter);
}
