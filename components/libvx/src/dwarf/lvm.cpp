// The line table: unit headers of .debug_line (DWARF 2 to 5), the opcode
// interpreter and the row store. Every read is bounded by the unit being
// run; strings point into the mapped sections and are never copied.
#include <cstdlib>
#include <cstring>

#include "vx/dwarf_lvm.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

using namespace vxi::dwarf;

namespace {

// Standard opcodes numbered from 1. An opcode of at least opcode_base is treated as special before
// this range is consulted, so with an opcode_base of 10, opcodes 10 to 12 run as special opcodes.
enum : uint8_t {
	LNS_copy = 1,
	LNS_advance_pc,
	LNS_advance_line,
	LNS_set_file,
	LNS_set_column,
	LNS_negate_stmt,
	LNS_set_basic_block,
	LNS_const_add_pc,
	LNS_fixed_advance_pc,
	LNS_set_prologue_end,
	LNS_set_epilogue_begin,
	LNS_set_isa,
};

enum : uint8_t {
	LNE_end_sequence = 1,
	LNE_set_address,
	LNE_define_file,
	LNE_set_discriminator,
};

// Content type codes of DWARF 5 directory and file entry formats; any other code is skipped by its
// form.
enum : uint64_t {
	LNCT_path = 1,
	LNCT_directory_index,
	LNCT_timestamp,
	LNCT_size,
	LNCT_MD5,
};

// Rows a bucket holds when it is first used; it doubles from there, so a
// file with little code in a 64 KiB block costs little.
constexpr size_t kBucketFirstRows = 64;

// The current unit as a cursor: [data, cu_end), positioned at the vm's
// cursor. The vm's cursor follows with commit().
vxi::Cursor unit_cursor(const vx_dwarf_lvm_vm *vm)
{
	// A cursor outside [data, cu_end] is placed at the unit end, so every later read fails instead
	// of leaving the unit.
	vxi::Cursor c(vm->data, static_cast<size_t>(vm->cu_end - vm->data));
	if (vm->cursor < vm->data || !c.seek(static_cast<uint64_t>(vm->cursor - vm->data)))
		c.seek(c.size());
	return c;
}

void commit(vx_dwarf_lvm_vm *vm, const vxi::Cursor &c)
{
	// Stores the cursor's offset back as a pointer; warnings from truncated() report this
	// position, so it is committed before each opcode runs.
	vm->cursor = vm->data + c.offset();
}

// LEB128 values stop at the unit end: a value cut by it is taken from the
// bytes before it, and one that starts there is 0.
uint64_t uleb(vxi::Cursor &c)
{
	uint64_t value = 0;
	unsigned shift = 0;
	uint8_t b;
	// Bits past the 64th are dropped: at shift 63 only the low bit of the byte is kept.
	while (c.u8(b)) {
		if (shift < 64)
			value |= uint64_t(b & 0x7f) << shift;
		shift += 7;
		if (!(b & 0x80))
			break;
	}
	return value;
}

int64_t sleb(vxi::Cursor &c)
{
	uint64_t value = 0;
	unsigned shift = 0;
	uint8_t b = 0;
	while (c.u8(b)) {
		if (shift < 64)
			value |= uint64_t(b & 0x7f) << shift;
		shift += 7;
		if (!(b & 0x80))
			break;
	}
	// Sign extension from bit 6 of the last byte: the single byte 0x7f gives 0x7f, shift 7, and
	// the fill makes it -1.
	if (shift < 64 && (b & 0x40))
		value |= ~uint64_t(0) << shift;
	return static_cast<int64_t>(value);
}

bool truncated(const vx_dwarf_lvm_vm *vm, const char *caller)
{
	vx_log_warning_in(caller, "Truncated line number program at offset %#llx.",
	    static_cast<unsigned long long>(vm->cursor - vm->data));
	// Always false, so callers can write `return truncated(...)`.
	return false;
}

unsigned offset_size(const vx_dwarf_lvm_vm *vm)
{
	// Offsets inside the unit are 8 bytes in the 64-bit format and 4 bytes otherwise.
	return vm->class_ == VX_DWARF_LVM_CLASS_64 ? 8 : 4;
}

// A NUL-terminated string in place, inside the unit.
bool unit_string(vxi::Cursor &c, const char **out)
{
	std::string_view s;
	if (!c.cstr(s))
		return false;
	*out = s.data();
	return true;
}

template <typename T>
bool grow_array(T **entry, size_t *capacity, size_t wanted)
{
	// Refuses sizes whose byte count would overflow; on any failure the old buffer and capacity
	// stay as they were.
	if (wanted > SIZE_MAX / sizeof(T))
		return false;
	auto *grown = static_cast<T *>(realloc(*entry, wanted * sizeof(T)));
	if (grown == nullptr)
		return false;
	*entry = grown;
	*capacity = wanted;
	return true;
}

// Directory and file tables grow to the larger of 2n + 1 and 1024.
template <typename T>
bool table_reserve(T **entry, size_t length, size_t *capacity)
{
	if (length < *capacity)
		return true;
	// Capacity 0 grows to 1024 and capacity 1024 grows to 2049; near SIZE_MAX the request
	// saturates and grow_array refuses it.
	size_t wanted = *capacity > (SIZE_MAX - 1) / 2 ? SIZE_MAX : 2 * *capacity + 1;
	return grow_array(entry, capacity, wanted < 1024 ? 1024 : wanted);
}

void registers_reset(vx_dwarf_lvm_vm *vm, bool is_stmt)
{
	vm->address = 0;
	vm->op_index = 0;
	vm->file = 1;
	vm->line = 1;
	vm->column = 0;
	vm->is_stmt = is_stmt;
	vm->basic_block = false;
	vm->end_sequence = false;
	vm->prologue_end = false;
	vm->epilogue_begin = false;
	vm->isa = 0;
	vm->discriminator = 0;
	vm->run_rows = 0;
}

// The string sections: the DWARF object's, or the table's own copies when
// the file's DWARF object could not be built.
const vx_dwarf_section *str_section(vx_dwarf *dwarf, vx_dwarf_lvm *lvm)
{
	return dwarf != nullptr ? &dwarf->debug_str : &lvm->str;
}

const vx_dwarf_section *line_str_section(vx_dwarf *dwarf, vx_dwarf_lvm *lvm)
{
	return dwarf != nullptr ? &dwarf->debug_line_str : &lvm->line_str;
}

bool string_at(const vx_dwarf_section *section, vxi::Cursor &c, const vx_dwarf_lvm_vm *vm, const char **out)
{
	uint64_t offset;
	if (!c.uint_n(offset_size(vm), offset))
		return false;
	// The offset is 4 or 8 bytes by the unit's format; the string is then found in the given
	// section, bounds checked.
	return vx_string_from_section_offset(section->start, section->end, offset, out);
}

// One field of a DWARF 5 entry, by content type.
bool vx_dwarf5_lvm_source_info_path(vx_dwarf *dwarf, vx_dwarf_lvm *lvm, vxi::Cursor &c, uint64_t form,
    const char **path)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	switch (form) {
	case FORM_string:
		// The string stays in place in the unit; a missing terminator is reported as a truncated
		// program.
		return unit_string(c, path) || truncated(vm, __func__);
	case FORM_strp:
		return string_at(str_section(dwarf, lvm), c, vm, path);
	case FORM_line_strp:
		return string_at(line_str_section(dwarf, lvm), c, vm, path);
	case FORM_strp_sup: {
		if (dwarf == nullptr || dwarf->alternate == nullptr) {
			uint64_t ignored;
			vx_log_warning("Alternate debug_str section not present for DW_LNCT_path/DW_FORM_strp_sup in "
				       "line number header.");
			// Without an alternate object the offset is consumed and *path is left as the caller
			// set it, so the entry is kept with no name.
			return c.uint_n(offset_size(vm), ignored) || truncated(vm, __func__);
		}
		return string_at(&dwarf->alternate->debug_str, c, vm, path);
	}
	default:
		vx_log_warning("Invalid form code for DW_LNCT_path: %lu", static_cast<unsigned long>(form));
		return false;
	}
}

bool vx_dwarf5_lvm_source_info_dir_index(vx_dwarf_lvm_vm *vm, vxi::Cursor &c, uint64_t form, uint64_t *index)
{
	switch (form) {
	case FORM_data1: {
		uint8_t v;
		if (!c.u8(v))
			return truncated(vm, __func__);
		*index = v;
		return true;
	}
	case FORM_data2: {
		uint16_t v;
		if (!c.u16(v))
			return truncated(vm, __func__);
		*index = v;
		return true;
	}
	case FORM_udata:
		*index = uleb(c);
		return true;
	default:
		vx_log_warning("Invalid form code for DW_LNCT_directory_index: %lu", static_cast<unsigned long>(form));
		return false;
	}
}

bool skip_field(vx_dwarf_lvm_vm *vm, vxi::Cursor &c, uint64_t form)
{
	// vx_dwarf_lvm_skip_content works from the vm's cursor, so the local cursor is committed first
	// and re-read afterwards. On failure the vm's cursor has not moved, and c returns to the
	// field's start.
	commit(vm, c);
	bool ok = vx_dwarf_lvm_skip_content(vm, form);
	c.seek(static_cast<uint64_t>(vm->cursor - vm->data));
	return ok;
}

bool vx_dwarf5_lvm_source_info_timestamp(vx_dwarf_lvm_vm *vm, vxi::Cursor &c, uint64_t form)
{
	// Timestamp, size and MD5 are only checked for an allowed form and skipped; nothing is stored.
	if (form == FORM_data4 || form == FORM_data8 || form == FORM_block || form == FORM_udata)
		return skip_field(vm, c, form);
	vx_log_warning("Invalid form code for DW_LNCT_timestamp: %lu", static_cast<unsigned long>(form));
	return false;
}

bool vx_dwarf5_lvm_source_info_size(vx_dwarf_lvm_vm *vm, vxi::Cursor &c, uint64_t form)
{
	if (form == FORM_data1 || form == FORM_data2 || form == FORM_data4 || form == FORM_data8 || form == FORM_udata)
		return skip_field(vm, c, form);
	vx_log_warning("Invalid form code for DW_LNCT_size: %lu", static_cast<unsigned long>(form));
	return false;
}

bool vx_dwarf5_lvm_source_info_md5(vx_dwarf_lvm_vm *vm, vxi::Cursor &c, uint64_t form)
{
	if (form == FORM_data16)
		return skip_field(vm, c, form);
	vx_log_warning("Invalid form code for DW_LNCT_MD5: %lu", static_cast<unsigned long>(form));
	return false;
}

// An entry count of a DWARF 5 table. Every field consumes at least one
// byte, so a count above the bytes left in the unit cannot be genuine; it
// is refused before anything loops or allocates for it.
bool entry_count(vxi::Cursor &c, uint64_t *count)
{
	*count = c.at_end() ? 0 : uleb(c);
	if (*count <= c.remaining())
		return true;
	vx_log_warning_in("vx_dwarf5_lvm_phdr_source_files", "Entry count (%llu) exceeds the line number program header.",
	    static_cast<unsigned long long>(*count));
	return false;
}

} // namespace

bool vx_string_from_section_offset(const uint8_t *start, const uint8_t *end, uint64_t offset, const char **out)
{
	const char *s = nullptr;
	// A null or empty section yields no string, as does an offset cstr_at rejects; both log a
	// warning and leave *out unchanged.
	if (start != nullptr && end > start)
		s = vxi::Cursor(start, static_cast<size_t>(end - start)).cstr_at(offset);
	if (s == nullptr) {
		vx_log_warning("Offset (%ld) to string in section out of bounds.", static_cast<long>(offset));
		return false;
	}
	*out = s;
	return true;
}

bool vx_dwarf_lvm_skip_content(struct vx_dwarf_lvm_vm *vm, uint64_t form)
{
	// Each form's size is known from its code or a length prefix; the vm's cursor moves only when
	// the whole field was in the unit.
	vxi::Cursor c = unit_cursor(vm);
	bool ok;
	switch (form) {
	case FORM_block2: {
		uint16_t n;
		ok = c.u16(n) && c.skip(n);
		break;
	}
	case FORM_block4: {
		uint32_t n;
		ok = c.u32(n) && c.skip(n);
		break;
	}
	case FORM_block1: {
		uint8_t n;
		ok = c.u8(n) && c.skip(n);
		break;
	}
	case FORM_block: {
		uint64_t n = uleb(c);
		ok = c.skip(n);
		break;
	}
	case FORM_data1:
	case FORM_flag:
	case FORM_strx1:
		ok = c.skip(1);
		break;
	case FORM_data2:
	case FORM_strx2:
		ok = c.skip(2);
		break;
	case FORM_data4:
	case FORM_strx4:
		ok = c.skip(4);
		break;
	case FORM_data8:
		ok = c.skip(8);
		break;
	case FORM_data16:
		ok = c.skip(16);
		break;
	case FORM_string: {
		std::string_view s;
		ok = c.cstr(s);
		break;
	}
	case FORM_sdata:
	case FORM_udata:
	case FORM_strx:
		// A ULEB128 value cut by the unit end still counts as skipped, so these forms never fail.
		uleb(c);
		ok = true;
		break;
	case FORM_strp:
	case FORM_sec_offset:
	case FORM_line_strp:
		ok = c.skip(offset_size(vm));
		break;
	default:
		vx_log_warning("Invalid form code: %lu", static_cast<unsigned long>(form));
		return false;
	}
	if (!ok)
		return truncated(vm, __func__);
	commit(vm, c);
	return true;
}

bool vx_dwarf_lvm_vm_directory_add(struct vx_dwarf_lvm_vm *vm, const char *string)
{
	auto &d = vm->directory;
	// The table's new length must fit before the store; a failed growth keeps the old entries.
	if (!table_reserve(&d.entry, d.length, &d.capacity)) {
		vx_log_warning("Failed to associate directory mapping.");
		return false;
	}
	d.entry[d.length++] = string;
	// The logged index is the length after the store, so the first directory is logged as [1].
	vx_log_debug("Directory [%u]: %s", static_cast<unsigned>(d.length), string ? string : "(null)");
	return true;
}

bool vx_dwarf_lvm_vm_file_add(struct vx_dwarf_lvm_vm *vm, const char *path, uint64_t directory)
{
	auto &f = vm->files;
	if (!table_reserve(&f.entry, f.length, &f.capacity)) {
		vx_log_warning("Failed to associate file mapping.");
		return false;
	}
	// A directory index past the table gives a null directory rather than an error.
	const char *dir = directory < vm->directory.length ? vm->directory.entry[directory] : nullptr;
	f.entry[f.length++] = {path, dir};
	vx_log_debug("File [%lu][%u]: %s/%s", static_cast<unsigned long>(directory + 1), static_cast<unsigned>(f.length),
	    dir ? dir : "(null)", path ? path : "(null)");
	return true;
}

bool vx_dwarf5_source_info_format_descr(struct vx_dwarf_lvm_vm *vm, struct lnp_phdr_source_info_format_desc *desc)
{
	vxi::Cursor c = unit_cursor(vm);
	// A count at the unit end reads as 0, as LEB128 values do.
	uint8_t n = 0;
	if (!c.at_end())
		c.u8(n);
	desc->n_entries = n;
	for (unsigned i = 0; i < n; i++) {
		desc->entry[i].content_type_code = c.at_end() ? 0 : uleb(c);
		desc->entry[i].form_code = c.at_end() ? 0 : uleb(c);
	}
	commit(vm, c);
	return true;
}

bool vx_dwarf5_lvm_source_info(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm,
    const struct lnp_phdr_source_info_format_desc *desc, const char **path, uint64_t *directory)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	vxi::Cursor c = unit_cursor(vm);
	bool ok = true;
	// Each descriptor consumes one field in order, so the formats are read in the same order they
	// were declared; reading stops at the first failure, but the cursor is still committed.
	for (unsigned i = 0; ok && i < desc->n_entries; i++) {
		uint64_t form = desc->entry[i].form_code;
		switch (desc->entry[i].content_type_code) {
		case LNCT_path:
			ok = vx_dwarf5_lvm_source_info_path(dwarf, lvm, c, form, path);
			break;
		case LNCT_directory_index:
			ok = vx_dwarf5_lvm_source_info_dir_index(vm, c, form, directory);
			break;
		case LNCT_timestamp:
			ok = vx_dwarf5_lvm_source_info_timestamp(vm, c, form);
			break;
		case LNCT_size:
			ok = vx_dwarf5_lvm_source_info_size(vm, c, form);
			break;
		case LNCT_MD5:
			ok = vx_dwarf5_lvm_source_info_md5(vm, c, form);
			break;
		default:
			ok = skip_field(vm, c, form);
			break;
		}
	}
	commit(vm, c);
	return ok;
}

namespace {

// How reading one DWARF 5 table ended.
enum class Table { read, failed, add_failed };

// The entry count and the entries of one DWARF 5 table, appended to the
// file table (files) or the directory table.
Table dwarf5_table(vx_dwarf *dwarf, vx_dwarf_lvm *lvm, const lnp_phdr_source_info_format_desc &desc, bool files)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	vxi::Cursor c = unit_cursor(vm);
	uint64_t count;
	// The count is checked against the bytes left before any entry is read or any table grows.
	if (!entry_count(c, &count))
		return Table::failed;
	commit(vm, c);
	for (uint64_t i = 0; i < count; i++) {
		const char *path = nullptr;
		uint64_t directory = 0;
		// path and directory start as null and 0, so an entry whose format lacks a path or
		// directory index is stored with those values.
		if (!vx_dwarf5_lvm_source_info(dwarf, lvm, &desc, &path, &directory))
			return Table::failed;
		bool added = files ? vx_dwarf_lvm_vm_file_add(vm, path, directory) : vx_dwarf_lvm_vm_directory_add(vm, path);
		if (!added)
			return Table::add_failed;
	}
	return Table::read;
}

} // namespace

bool vx_dwarf5_lvm_phdr_source_files(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	lnp_phdr_source_info_format_desc desc;

	vx_dwarf5_source_info_format_descr(vm, &desc);
	// Lengths restart at 0 while the arrays and their capacity are kept, so the tables of a new
	// unit replace the previous unit's.
	vm->directory.length = 0;
	Table t = dwarf5_table(dwarf, lvm, desc, false);
	if (t == Table::add_failed)
		vx_log_warning("Failed to cache directory.");
	if (t != Table::read)
		return false;

	// The file table has its own format descriptors, read after the directory entries.
	vx_dwarf5_source_info_format_descr(vm, &desc);
	vm->files.length = 0;
	// A header that ends before its file count has no files.
	if (unit_cursor(vm).at_end())
		return true;
	t = dwarf5_table(dwarf, lvm, desc, true);
	if (t == Table::add_failed)
		vx_log_warning("Failed to add file.");
	return t == Table::read;
}

namespace {

// Directory and file tables of versions 2 to 4. Entry 0 of each stands for
// the compilation unit itself and has no name here.
bool vx_dwarf4_lvm_phdr_source_files(vx_dwarf_lvm_vm *vm, vxi::Cursor &c)
{
	uint8_t b;
	vm->directory.length = 0;
	// Entry 0 is a null directory, so directory index n names the nth directory listed in the
	// header.
	if (!vx_dwarf_lvm_vm_directory_add(vm, nullptr)) {
		vx_log_warning("Failed to cache current directory.");
		return false;
	}
	// A zero byte ends the list; if the unit ends first, peek_at fails and the skip of the
	// terminator reports truncation.
	while (c.peek_at(c.offset(), b) && b != 0) {
		const char *dir;
		if (!unit_string(c, &dir))
			return truncated(vm, __func__);
		if (!vx_dwarf_lvm_vm_directory_add(vm, dir)) {
			vx_log_warning("Failed to cache directory.");
			return false;
		}
	}
	if (!c.skip(1))
		return truncated(vm, __func__);

	vm->files.length = 0;
	if (!vx_dwarf_lvm_vm_file_add(vm, nullptr, 0)) {
		vx_log_warning("Failed to add current compilation file.");
		return false;
	}
	while (c.peek_at(c.offset(), b) && b != 0) {
		const char *path;
		if (!unit_string(c, &path))
			return truncated(vm, __func__);
		// The directory index is read before the two values that follow it, which are consumed and
		// discarded.
		uint64_t dir = uleb(c);
		if (!vx_dwarf_lvm_vm_file_add(vm, path, dir)) {
			vx_log_warning("Failed to add file.");
			return false;
		}
		uleb(c); // modification time
		uleb(c); // length
	}
	if (!c.skip(1))
		return truncated(vm, __func__);
	return true;
}

// The fixed fields after the version; the cursor ends on the standard
// opcode lengths.
bool phdr_fixed(vx_dwarf_lvm_vm *vm, vxi::Cursor &c)
{
	auto &h = vm->phdr;
	const uint16_t version = h.version;
	// Only version 5 puts address_size and segment_selector_size before header_length.
	if (version == 5 && !(c.u8(h.address_size) && c.u8(h.segment_selector_size)))
		return truncated(vm, "vx_dwarf_lvm_phdr");
	if (!c.uint_n(offset_size(vm), h.header_length) || !c.u8(h.minimum_instruction_length))
		return truncated(vm, "vx_dwarf_lvm_phdr");
	// Versions before 4 have no such field, and 1 makes advance_ops use plain byte advances.
	h.maximum_operations_per_instruction = 1;
	if (version >= 4 && !c.u8(h.maximum_operations_per_instruction))
		return truncated(vm, "vx_dwarf_lvm_phdr");
	if (!c.u8(h.default_is_stmt) || !c.read(h.line_base) || !c.u8(h.line_range) || !c.u8(h.opcode_base))
		return truncated(vm, "vx_dwarf_lvm_phdr");
	vm->is_stmt = h.default_is_stmt != 0;
	vx_log_debug_in("vx_dwarf_lvm_phdr", "unit_length: %lu, version: %u, header_length: %lu, minimum_instruction_length: %u, is_stmt: "
		     "%u,opcode_base: %u, line_base: %d, line_range: %u",
	    static_cast<unsigned long>(h.unit_length), h.version, static_cast<unsigned long>(h.header_length),
	    h.minimum_instruction_length, h.default_is_stmt, h.opcode_base, h.line_base, h.line_range);
	// Opcode 0 introduces extended opcodes, so no table can start there.
	if (h.opcode_base == 0) {
		vx_log_warning_in("vx_dwarf_lvm_phdr", "Invalid opcode_base: %u", h.opcode_base);
		return false;
	}
	return true;
}

// The operand counts of the standard opcodes, into an array that holds
// opcode_base entries.
void phdr_opcode_lengths(vx_dwarf_lvm_vm *vm, vxi::Cursor &c)
{
	auto &op = vm->opcode;
	// Opcodes 1 to opcode_base - 1 have operand counts; opcode n's count goes to index n - 1,
	// within the opcode_base entries reserved before this call.
	for (unsigned i = 0; i + 1 < vm->phdr.opcode_base; i++) {
		op.opcode_length[i] = uleb(c);
		vx_log_debug_in("vx_dwarf_lvm_phdr", "opcode length: %lu",
		    static_cast<unsigned long>(op.opcode_length[i]));
	}
}

} // namespace

bool vx_dwarf_lvm_phdr(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	registers_reset(vm, false);
	vm->phdr_start = vm->cursor;

	vxi::Cursor s(vm->data, static_cast<size_t>(vm->end - vm->data));
	uint32_t length32;
	uint64_t length;
	// The unit header is read within the whole section, as the unit's own end is not known until
	// its length is read.
	if (!s.seek(static_cast<uint64_t>(vm->cursor - vm->data)) || !s.u32(length32))
		return truncated(vm, __func__);
	vm->class_ = VX_DWARF_LVM_CLASS_32;
	length = length32;
	// A 32-bit length of 0xffffffff marks the 64-bit format, whose real length follows in 8 bytes.
	if (length32 == 0xffffffff) {
		vm->class_ = VX_DWARF_LVM_CLASS_64;
		if (!s.u64(length))
			return truncated(vm, __func__);
	}
	// A length that would run past the section is refused before cu_end is set, so cu_end never
	// lies past the section end.
	if (length > s.remaining()) {
		vx_log_warning("Line number program at offset %#llx runs past the end of the section.",
		    static_cast<unsigned long long>(vm->phdr_start - vm->data));
		return false;
	}
	vm->phdr.unit_length = length;
	vm->cu_end = s.here() + length;
	vm->cursor = s.here();

	vxi::Cursor c = unit_cursor(vm);
	if (!c.u16(vm->phdr.version))
		return truncated(vm, __func__);
	if (vm->phdr.version < 2 || vm->phdr.version > 5) {
		vx_log_warning("Unsupported version: %u", vm->phdr.version);
		return false;
	}
	if (!phdr_fixed(vm, c))
		return false;
	auto &op = vm->opcode;
	// The operand array grows only when this unit's opcode_base exceeds the capacity used by
	// earlier units.
	if (op.capacity < vm->phdr.opcode_base && !grow_array(&op.opcode_length, &op.capacity, vm->phdr.opcode_base)) {
		vx_log_warning("Failed to grow operand buffer.");
		return false;
	}
	phdr_opcode_lengths(vm, c);
	// The DWARF 5 table readers work from the vm's cursor, so it is committed before them; the
	// earlier format is read through c and committed after.
	if (vm->phdr.version == 5) {
		commit(vm, c);
		if (!vx_dwarf5_lvm_phdr_source_files(dwarf, lvm))
			return false;
	} else {
		if (!vx_dwarf4_lvm_phdr_source_files(vm, c))
			return false;
		commit(vm, c);
	}
	// The header is fully read only here; opcodes follow at the committed cursor.
	vm->state = VX_DWARF_LVM_STATE_RESOLVING;
	return true;
}

namespace {

void bucket_sorted_check(vx_dwarf_lvm_bucket *bucket)
{
	size_t n = bucket->length;
	// Compares only the two newest rows; once a row is lower than the one before it, the flag
	// stays false.
	if (n >= 2 && bucket->entry[n - 2].address > bucket->entry[n - 1].address)
		bucket->sorted = false;
}

template <typename T>
bool bucket_reserve(T **entry, size_t length, size_t *capacity)
{
	if (length < *capacity)
		return true;
	// A bucket first gets 64 rows, then 129, 259 and so on; a wrapped size is refused.
	size_t wanted = *capacity == 0 ? kBucketFirstRows : 2 * *capacity + 1;
	if (wanted < *capacity)
		return false;
	return grow_array(entry, capacity, wanted);
}

// The end of a sequence is kept apart from the rows: it covers no code,
// and a lookup past it answers no line. Rows of the sequence at its end
// stay in the table, marked empty: they are the last ones stored in their
// bucket, as no other row was stored since.
enum vx_dwarf_lvm_row sequence_end(vx_dwarf_lvm *lvm)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	const uint64_t address = vm->address;
	// Addresses map to buckets by their 64 KiB block (address >> 16), masked by the bucket count
	// minus one; rows of the same sequence end at that address were stored in this same bucket.
	vx_dwarf_lvm_bucket &bucket = lvm->lines[(address >> 16) & (VX_DWARF_LVM_BUCKETS - 1)];
	// Rows at the end's own address would cover no code; they are the last run_rows entries of
	// this bucket.
	if (vm->run_rows > 0 && vm->run_address == address)
		for (size_t i = bucket.length - vm->run_rows; i < bucket.length; i++)
			bucket.entry[i].empty = true;
	vm->run_rows = 0;
	auto &ends = bucket.ends;
	if (!bucket_reserve(&ends.address, ends.length, &ends.capacity))
		return VX_DWARF_LVM_ROW_ERROR;
	ends.address[ends.length++] = address;
	// The end list keeps its own order flag, cleared when an end is lower than the previous one.
	if (ends.length >= 2 && ends.address[ends.length - 2] > address)
		ends.unsorted = true;
	return VX_DWARF_LVM_ROW_SUCCESS;
}

} // namespace

enum vx_dwarf_lvm_row vx_dwarf_lvm_row(struct vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	if (vm->end_sequence)
		return sequence_end(lvm);
	// The file register indexes the file table directly; an index at or past its length is refused
	// before any row is stored.
	if (vm->file >= vm->files.length) {
		vx_log_warning("Line mapping is incorrect.");
		return VX_DWARF_LVM_ROW_ERROR;
	}
	vx_dwarf_lvm_bucket *bucket = &lvm->lines[(vm->address >> 16) & (VX_DWARF_LVM_BUCKETS - 1)];
	if (!bucket_reserve(&bucket->entry, bucket->length, &bucket->capacity))
		return VX_DWARF_LVM_ROW_ERROR;
	const struct vx_dwarf_lvm_file &file = vm->files.entry[vm->file];
	bucket->entry[bucket->length++] = {vm->address, file.directory, file.path, vm->line, vm->phdr_start, false};
	bucket_sorted_check(bucket);
	// A new address starts a new run; rows at the same address extend it, so run_rows counts the
	// trailing rows at run_address.
	if (vm->run_rows == 0 || vm->run_address != vm->address) {
		vm->run_address = vm->address;
		vm->run_rows = 0;
	}
	vm->run_rows++;
	vx_log_debug("[%llx] Entry: %llx = %s:%llu", static_cast<unsigned long long>(address),
	    static_cast<unsigned long long>(vm->address), file.path ? file.path : "(null)",
	    static_cast<unsigned long long>(vm->line));
	// MATCH only when no flags were given and the stored row's address equals the looked-up
	// address; every other stored row is SUCCESS.
	return flags == 0 && vm->address == address ? VX_DWARF_LVM_ROW_MATCH : VX_DWARF_LVM_ROW_SUCCESS;
}

namespace {

// How one opcode ended. The interpreter names the faults of the program;
// `failed` ones (cut-short operands, a row that cannot be stored) were
// reported where they were met.
enum class Op { ok, failed, unknown_extended, line_range_zero, file_not_added };

struct OpResult {
	Op op = Op::ok;
	uint8_t sub = 0;     // an unknown extended opcode
	uint64_t length = 0; // and its length
};

OpResult op_if(bool ok)
{
	return {ok ? Op::ok : Op::failed};
}

bool emit_row(vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	if (vx_dwarf_lvm_row(lvm, address, flags) == VX_DWARF_LVM_ROW_ERROR)
		return false;
	// After a row these registers return to their initial values, while address, line and file
	// carry over.
	vm->basic_block = false;
	vm->prologue_end = false;
	vm->epilogue_begin = false;
	vm->discriminator = 0;
	return true;
}

// Advances address and op_index by an operation advance.
void advance_ops(vx_dwarf_lvm_vm *vm, uint64_t advance)
{
	const auto &h = vm->phdr;
	// Without several operations per instruction, the advance is scaled by the minimum instruction
	// length alone.
	if (h.maximum_operations_per_instruction <= 1) {
		vm->address += h.minimum_instruction_length * advance;
		return;
	}
	// With four operations per instruction, op_index 3 and an advance of 6 give 9 operations: the
	// address moves by 2 instructions and op_index becomes 1.
	uint64_t ops = vm->op_index + advance;
	vm->address += h.minimum_instruction_length * (ops / h.maximum_operations_per_instruction);
	vm->op_index = ops % h.maximum_operations_per_instruction;
}

OpResult special_opcode(vx_dwarf_lvm *lvm, uint8_t opcode, uint64_t address, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	// line_range is a divisor here and for LNS_const_add_pc, so zero stops the program rather than
	// dividing.
	if (vm->phdr.line_range == 0)
		return {Op::line_range_zero};
	unsigned adjusted = opcode - vm->phdr.opcode_base;
	advance_ops(vm, adjusted / vm->phdr.line_range);
	// With opcode_base 13, line_base -5 and line_range 14, opcode 75 gives adjusted 62: the
	// operation advance is 4 and the line moves by -5 + 6 = 1.
	vm->line += static_cast<uint64_t>(static_cast<int64_t>(vm->phdr.line_base)) + adjusted % vm->phdr.line_range;
	vx_log_debug_in("_vx_dwarf_lvm_resolving", "Special opcode %u: address %#llx line %llu",
	    opcode, static_cast<unsigned long long>(vm->address), static_cast<unsigned long long>(vm->line));
	return op_if(emit_row(lvm, address, flags));
}

OpResult standard_opcode(vx_dwarf_lvm *lvm, vxi::Cursor &c, uint8_t opcode, uint64_t address, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	vx_log_debug_in("_vx_dwarf_lvm_resolving", "Standard opcode %u", opcode);
	switch (opcode) {
	case LNS_copy:
		return op_if(emit_row(lvm, address, flags));
	case LNS_advance_pc:
		// Scaled by the minimum instruction length, without op_index.
		vm->address += vm->phdr.minimum_instruction_length * uleb(c);
		break;
	case LNS_advance_line:
		vm->line += static_cast<uint64_t>(sleb(c));
		break;
	case LNS_set_file:
		vm->file = uleb(c);
		break;
	case LNS_set_column:
		vm->column = uleb(c);
		break;
	case LNS_negate_stmt:
		vm->is_stmt = !vm->is_stmt;
		break;
	case LNS_set_basic_block:
		vm->basic_block = true;
		break;
	case LNS_const_add_pc:
		if (vm->phdr.line_range == 0)
			return {Op::line_range_zero};
		// The advance of special opcode 255: with opcode_base 13 and line_range 14 that is 17
		// operations.
		advance_ops(vm, (255u - vm->phdr.opcode_base) / vm->phdr.line_range);
		break;
	case LNS_fixed_advance_pc: {
		uint16_t n;
		if (!c.u16(n))
			return op_if(truncated(vm, "_vx_dwarf_lvm_resolving"));
		// The operand is a byte count, unscaled, and it resets op_index.
		vm->address += n;
		vm->op_index = 0;
		break;
	}
	case LNS_set_prologue_end:
		vm->prologue_end = true;
		break;
	case LNS_set_epilogue_begin:
		vm->epilogue_begin = true;
		break;
	case LNS_set_isa:
		vm->isa = uleb(c);
		break;
	default:
		return {Op::failed};
	}
	return {};
}

OpResult extended_opcode(vx_dwarf_lvm *lvm, vxi::Cursor &c, uint64_t address, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	// A length that would start at the unit end reads as 0; it is checked against the bytes left
	// before the sub-opcode is read.
	uint64_t length = c.at_end() ? 0 : uleb(c);
	size_t start = c.offset();
	uint8_t sub;
	if (length > c.remaining()) {
		vx_log_warning_in("_vx_dwarf_lvm_resolving", "Extended opcode of %llu bytes at offset %#llx runs past its unit.",
		    static_cast<unsigned long long>(length), static_cast<unsigned long long>(vm->cursor - vm->data));
		return {Op::failed};
	}
	if (!c.u8(sub))
		return op_if(truncated(vm, "_vx_dwarf_lvm_resolving"));
	vx_log_debug_in("_vx_dwarf_lvm_resolving", "Extended opcode %u+%llu",
	    sub, static_cast<unsigned long long>(length));
	switch (sub) {
	case LNE_end_sequence:
		vm->end_sequence = true;
		// The end row is stored through the row path, which sees end_sequence set and records the
		// sequence end; the registers are then reset for the next sequence.
		if (vx_dwarf_lvm_row(lvm, address, flags) == VX_DWARF_LVM_ROW_ERROR)
			return {Op::failed};
		registers_reset(vm, false);
		break;
	case LNE_set_address:
		// The address width comes from the table's object class: 8 bytes for a 64-bit object, 4
		// otherwise.
		if (!c.uint_n(lvm->class_ == VX_DWARF_LVM_CLASS_64 ? 8 : 4, vm->address))
			return op_if(truncated(vm, "_vx_dwarf_lvm_resolving"));
		vm->op_index = 0;
		break;
	case LNE_define_file: {
		const char *path;
		if (!unit_string(c, &path))
			return op_if(truncated(vm, "_vx_dwarf_lvm_resolving"));
		if (!vx_dwarf_lvm_vm_file_add(vm, path, uleb(c)))
			return {Op::file_not_added};
		break;
	}
	case LNE_set_discriminator:
		vm->discriminator = uleb(c);
		break;
	default:
		return {Op::unknown_extended, sub, length};
	}
	// The declared length decides where the next opcode starts, whatever the handled operands
	// consumed.
	c.seek(start + length);
	return {};
}

// The interpreter loop over the current unit; it reports the program's
// faults.
bool _vx_dwarf_lvm_resolving(vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	vxi::Cursor c = unit_cursor(vm);
	OpResult r;
	while (r.op == Op::ok && !c.at_end()) {
		// Committed before each opcode so warnings report the offset of the opcode being run.
		commit(vm, c);
		uint8_t opcode;
		c.u8(opcode);
		// Opcode 0 introduces an extended opcode; values at or above opcode_base are special, and
		// are tested before the standard range.
		if (opcode == 0)
			r = extended_opcode(lvm, c, address, flags);
		else if (opcode >= vm->phdr.opcode_base)
			r = special_opcode(lvm, opcode, address, flags);
		else if (opcode <= LNS_set_isa)
			r = standard_opcode(lvm, c, opcode, address, flags);
		else {
			// Standard-range opcodes above LNS_set_isa and below opcode_base end the run here.
			vx_log_warning("Unknown op: %.2x", opcode);
			r.op = Op::failed;
		}
	}
	// The cursor is committed on every exit, so after a failure it rests where the faulty opcode
	// began or stopped.
	commit(vm, c);
	switch (r.op) {
	case Op::ok:
		return true;
	case Op::unknown_extended:
		vx_log_warning("Unknown extended op: %.2x+%lu", r.sub, static_cast<unsigned long>(r.length));
		break;
	case Op::line_range_zero:
		vx_log_warning("Attempted to divide by line_range = 0");
		break;
	case Op::file_not_added:
		vx_log_warning("Failed to add file.");
		break;
	case Op::failed:
		break;
	}
	return false;
}

} // namespace

bool vx_dwarf_lvm_resolving(struct vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags)
{
	return _vx_dwarf_lvm_resolving(lvm, address, flags);
}

bool vx_dwarf_lvm_bf_init(struct vx_dwarf_lvm *lvm, struct vx_bf *bf)
{
	// Every table, bucket and section starts empty, so destroy is valid after a failed init.
	memset(lvm, 0, sizeof *lvm);
	if (vx_bf_class_get(bf) == VX_BF_CLASS_64)
		lvm->class_ = VX_DWARF_LVM_CLASS_64;
	if (!vxi::dwarf::section_find(&lvm->section, bf, "debug_line"))
		return false;
	vx_log_debug(".debug_line section is at offset %#llx", static_cast<unsigned long long>(lvm->section.offset));
	vx_dwarf_lvm_vm_init(lvm, lvm->section.start, lvm->section.end);
	lvm->base = vx_bf_relocate(bf);
	return true;
}

void vx_dwarf_lvm_vm_init(struct vx_dwarf_lvm *lvm, const uint8_t *start, const uint8_t *end)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	vm->state = VX_DWARF_LVM_STATE_START;
	vm->data = vm->cursor = start;
	vm->end = vm->cu_end = end;
	// An empty bucket counts as sorted until rows arrive out of order.
	for (auto &bucket : lvm->lines)
		bucket.sorted = true;
}

namespace {

void section_release(vx_dwarf_section *section)
{
	// Only a section marked owned had its bytes allocated for it; the others point into mapped
	// data and are not freed.
	if (section->flags & VX_DWARF_SECTION_F_OWNED)
		free(const_cast<uint8_t *>(section->start));
	*section = {};
}

} // namespace

void vx_dwarf_lvm_destroy(struct vx_dwarf_lvm *lvm)
{
	// Each pointer is freed and then cleared, so a second destroy frees nothing.
	for (auto &bucket : lvm->lines) {
		free(bucket.entry);
		free(bucket.ends.address);
		bucket = {};
	}
	free(lvm->vm.opcode.opcode_length);
	free(lvm->vm.directory.entry);
	free(lvm->vm.files.entry);
	lvm->vm.opcode = {};
	lvm->vm.directory = {};
	lvm->vm.files = {};
	section_release(&lvm->section);
	section_release(&lvm->str);
	section_release(&lvm->line_str);
}
