// Reading a type-cache section in place: attaching with every record
// checked, completing declarations, iterating.
#include <cstdlib>
#include <cstring>

#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/internal/log.h"
#include "vx/tc.h"

namespace {

// Decoded copies of the on-disk records, filled field by field with memcpy.
struct TcFile {
	uint32_t path_offset;
	vx_bf_build_id build;
	uint64_t build_time;
};

struct TcCu {
	uint64_t offset;
	uint32_t file;
};

struct TcEntry {
	uint32_t signature_offset;
	uint32_t cu;
	uint64_t offset;
};

template <typename T> T get(const uint8_t *at)
{
	T v;
	memcpy(&v, at, sizeof v);
	return v;
}

// Reads a file record from its fixed layout: path offset at 0, id bytes from 4, id length at 27
// and build time at 28.
TcFile file_at(const vx_tc_t *tc, uint32_t i)
{
	const uint8_t *at = tc->files.start + size_t{VX_TC_FILE_SIZE} * i;
	TcFile f;
	f.path_offset = get<uint32_t>(at);
	memcpy(f.build.id, at + 4, VX_BF_BUILD_ID_MAX);
	f.build.length = at[27];
	f.build_time = get<uint64_t>(at + 28);
	return f;
}

TcCu cu_at(const vx_tc_t *tc, uint32_t i)
{
	const uint8_t *at = tc->cus.start + size_t{VX_TC_CU_SIZE} * i;
	return {get<uint64_t>(at), get<uint32_t>(at + 8)};
}

TcEntry entry_at(const vx_tc_t *tc, uint32_t i)
{
	const uint8_t *at = tc->entries.start + size_t{VX_TC_ENTRY_SIZE} * i;
	return {get<uint32_t>(at), get<uint32_t>(at + 4), get<uint64_t>(at + 8)};
}

// Every index and string offset must stay inside the section: asset files
// come from shared directories and are not trusted.
bool records_valid(const vx_tc_t *tc)
{
	for (uint32_t i = 0; i < tc->files.n_entry; i++) {
		if (file_at(tc, i).path_offset >= tc->strtab.length) {
			vx_log_error_in("vx_tc_init", "file has out-of-bounds string table offset %u", file_at(tc, i).path_offset);
			return false;
		}
		if (file_at(tc, i).build.length > VX_BF_BUILD_ID_MAX) {
			vx_log_error_in("vx_tc_init", "file index %u is out-of-bounds", i);
			return false;
		}
	}
	for (uint32_t i = 0; i < tc->cus.n_entry; i++) {
		if (cu_at(tc, i).file >= tc->files.n_entry) {
			vx_log_error_in("vx_tc_init", "file index %u is out-of-bounds", cu_at(tc, i).file);
			return false;
		}
	}
	for (uint32_t i = 0; i < tc->entries.n_entry; i++) {
		TcEntry e = entry_at(tc, i);
		if (e.signature_offset >= tc->strtab.length) {
			vx_log_error_in("vx_tc_init", "entry %u has out-of-bounds string table offset %u", i, e.signature_offset);
			return false;
		}
		if (e.cu >= tc->cus.n_entry) {
			vx_log_error_in("vx_tc_init", "CU index %u is out-of-bounds", e.cu);
			return false;
		}
	}
	return true;
}

// The opened file of a record, opening and checking it once.
vx_bf *file_get(vx_tc_t *tc, uint32_t index)
{
	// Each slot is null before the first attempt, then holds either the open file or
	// VX_TC_BF_FAILED. It is set to failed before the checks, so a file that fails any check is
	// never opened again.
	vx_bf *&slot = tc->bfs[index];
	if (slot == VX_TC_BF_FAILED)
		return nullptr;
	if (slot != nullptr)
		return slot;
	TcFile f = file_at(tc, index);
	if (f.path_offset >= tc->strtab.length) {
		vx_log_error_in("vx_tc_lookup", "file index %u has out-of-bounds string table offset %u", index, f.path_offset);
		return nullptr;
	}
	const char *path = tc->strtab.data + f.path_offset;
	vx_log_debug_in("vx_tc_lookup", "Opening file %s", path);
	vx_bf *bf = vx_bf_open(path, 1, 0);
	slot = VX_TC_BF_FAILED;
	if (bf == nullptr) {
		vx_log_error_in("vx_tc_lookup", "Failed to load file %s into type cache", path);
		return nullptr;
	}
	// The file at the recorded path must carry the build id that was recorded for it.
	if (!vx_bf_build_id_equal(&f.build, &bf->build)) {
		vx_log_error_in("vx_tc_lookup", "Failed to load file %s into type cache.  Build ID does not match type cache",
		    path);
		vx_bf_close(bf);
		return nullptr;
	}
	// A newer mtime means the recorded DIE offsets may no longer apply to the file.
	if (static_cast<uint64_t>(bf->st.st_mtim.tv_sec) != f.build_time) {
		vx_log_warning_in("vx_tc_lookup",
		    "File %s has been modified since last type cache build.  Type cache must be regenerated in order to read "
		    "types from this file.",
		    path);
		vx_bf_close(bf);
		return nullptr;
	}
	slot = bf;
	return bf;
}

// Binary search of the sorted signatures; -1 when none is equal.
int64_t find(const vx_tc_t *tc, const char *signature)
{
	uint32_t lo = 0, hi = tc->entries.n_entry;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		TcEntry e = entry_at(tc, mid);
		if (e.signature_offset >= tc->strtab.length) {
			vx_log_error_in("vx_tc_lookup", "entry has out-of-bounds string table offset %u", e.signature_offset);
			return -1;
		}
		int c = strcmp(signature, tc->strtab.data + e.signature_offset);
		if (c == 0)
			return mid;
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return -1;
}

} // namespace

bool vx_tc_init(vx_tc_t *tc, struct vx_asset *asset, const void *data, size_t length)
{
	*tc = {};
	const auto *d = static_cast<const uint8_t *>(data);
	if (length < VX_TC_HEADER_SIZE) {
		vx_log_error("type cache data is too small for header");
		return false;
	}
	// Sizes are summed in 64 bits, so 32-bit counts cannot overflow the total. For example, with 2
	// files, 3 units, 5 entries and a 40-byte string table, size is the header plus 2 file, 3 unit
	// and 5 entry records plus 40.
	uint32_t n_file = get<uint32_t>(d), n_cu = get<uint32_t>(d + 4), n_entry = get<uint32_t>(d + 8),
	         strtab_len = get<uint32_t>(d + 12);
	uint64_t size = VX_TC_HEADER_SIZE + uint64_t{VX_TC_FILE_SIZE} * n_file + uint64_t{VX_TC_CU_SIZE} * n_cu +
	    uint64_t{VX_TC_ENTRY_SIZE} * n_entry + strtab_len;
	if (length < size) {
		vx_log_error("type cache section is too small for data specified in header");
		return false;
	}
	// The string table ends at offset size; its last byte must be NUL.
	if (d[size - 1] != 0) {
		vx_log_error("type cache string table does not end with null byte");
		return false;
	}
	tc->data = d;
	tc->files = {d + VX_TC_HEADER_SIZE, n_file};
	tc->cus = {tc->files.start + size_t{VX_TC_FILE_SIZE} * n_file, n_cu};
	tc->entries = {tc->cus.start + size_t{VX_TC_CU_SIZE} * n_cu, n_entry};
	tc->strtab = {reinterpret_cast<const char *>(tc->entries.start + size_t{VX_TC_ENTRY_SIZE} * n_entry), strtab_len};
	tc->asset = asset;
	// On failure the whole view is zeroed, so callers never see half-set fields.
	if (!records_valid(tc)) {
		*tc = {};
		return false;
	}
	// At least one slot is allocated, so bfs is non-null after a successful init even with no
	// files; vx_tc_lookup treats a null bfs as not ready.
	tc->bfs = static_cast<vx_bf **>(calloc(n_file != 0 ? n_file : 1, sizeof(vx_bf *)));
	if (tc->bfs == nullptr) {
		vx_log_error("failed to create type cache file list");
		*tc = {};
		return false;
	}
	return true;
}

void vx_tc_close(vx_tc_t *tc)
{
	// Failure markers and empty slots are skipped; only files that were actually opened are
	// closed.
	for (uint32_t i = 0; tc->bfs != nullptr && i < tc->files.n_entry; i++) {
		if (tc->bfs[i] != nullptr && tc->bfs[i] != VX_TC_BF_FAILED)
			vx_bf_close(tc->bfs[i]);
	}
	free(tc->bfs);
	tc->bfs = nullptr;
}

// Resolves a declaration DIE to its definition in another binary and stores the result in
// die->specification. A DIE that already has a specification returns true without a lookup.
bool vx_tc_lookup(vx_tc_t *tc, struct vx_dwarf_die *die)
{
	if (die->specification.die != nullptr && die->specification.dwarf != nullptr) {
		vx_log_debug("reusing cached specification for DIE %s", vx_dwarf_die_name(die));
		return true;
	}
	if (vx_dwarf_die_name(die) == nullptr || tc->bfs == nullptr)
		return false;
	char *sig = nullptr;
	size_t capacity = 0, length = 0;
	if (!vx_tc_signature(die, &sig, &capacity, &length, "vx_tc_lookup")) {
		free(sig);
		return false;
	}
	vx_log_debug("looking up signature %s", sig);
	int64_t found = find(tc, sig);
	free(sig);
	if (found < 0) {
		vx_log_debug("Failed to find signature in type cache");
		return false;
	}
	TcEntry e = entry_at(tc, static_cast<uint32_t>(found));
	if (e.cu >= tc->cus.n_entry) {
		vx_log_error("CU index %u is out-of-bounds", e.cu);
		return false;
	}
	TcCu cu = cu_at(tc, e.cu);
	if (cu.file >= tc->files.n_entry) {
		vx_log_error("file index %u is out-of-bounds", cu.file);
		return false;
	}
	vx_bf *bf = file_get(tc, cu.file);
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	if (dwarf == nullptr)
		return false;
	vx_log_debug("Searching for specification in file %s at CU %#llx, offset %#llx", bf->path,
	    static_cast<unsigned long long>(cu.offset), static_cast<unsigned long long>(e.offset));
	// A unit met before may exist unloaded; the definition's DIEs must be
	// read, and stay read while the declaration points at them.
	vx_dwarf_cu *unit = vx_dwarf_cu_create(dwarf, cu.offset, VX_DWARF_CU_CREATE_LOAD);
	if (unit == nullptr || !vx_dwarf_cu_load(unit)) {
		vx_log_error("Failed to find CU at offset %#llx in file %s", static_cast<unsigned long long>(cu.offset), bf->path);
		return false;
	}
	vx_dwarf_die *def = vx_dwarf_die_get(dwarf, e.offset);
	if (def == nullptr) {
		vx_log_error("Failed to find DIE at offset %#llx in CU at offset %#llx in file %s",
		    static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(cu.offset), bf->path);
		return false;
	}
	// Both fields are set only after the unit is loaded and the DIE has been found.
	die->specification.die = def;
	die->specification.dwarf = dwarf;
	return true;
}

// Walks the entries in sorted-signature order, resolving each entry's unit and file.
void vx_tc_iterator_init(struct vx_tc_iterator *it, const vx_tc_t *tc)
{
	*it = {tc, 0};
}

bool vx_tc_iterator_next(struct vx_tc_iterator *it, struct vx_tc_iterator_entry *entry)
{
	const vx_tc_t *tc = it->cache;
	// A view that never attached, or one cleared by a failed vx_tc_init, yields nothing.
	if (tc->data == nullptr || it->index >= tc->entries.n_entry)
		return false;
	TcEntry e = entry_at(tc, it->index);
	if (e.signature_offset >= tc->strtab.length) {
		vx_log_error("entry %u has out-of-bounds string table offset %u", it->index, e.signature_offset);
		return false;
	}
	// A bad record ends the walk with the index left unchanged, so later calls fail the same way.
	if (e.cu >= tc->cus.n_entry)
		return false;
	TcCu cu = cu_at(tc, e.cu);
	if (cu.file >= tc->files.n_entry)
		return false;
	TcFile f = file_at(tc, cu.file);
	if (f.path_offset >= tc->strtab.length) {
		vx_log_error("file has out-of-bounds string table offset %u", f.path_offset);
		return false;
	}
	*entry = {tc->strtab.data + e.signature_offset, tc->strtab.data + f.path_offset, cu.offset, e.offset};
	it->index++;
	return true;
}
