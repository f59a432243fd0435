// Line lookup: builds a file's line table on first use, then answers a
// program counter with the row that covers it, and a file index of a unit
// with its file name.
#include <algorithm>
#include <cstdlib>

#include "vx/dwarf_lvm.h"
#include "vx/internal/bf.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace {

constexpr unsigned kBlockShift = 16;
constexpr uint64_t kLastBlock = ~uint64_t(0) >> kBlockShift;

// The table's own string sections, for files whose DWARF object could not
// be built: a DWARF 5 header still names its files through them.
void strings_load(vx_dwarf_lvm *lvm, vx_bf *bf)
{
	if (lvm->strings_loaded)
		return;
	lvm->strings_loaded = true;
	vxi::dwarf::section_find(&lvm->str, bf, "debug_str");
	vxi::dwarf::section_find(&lvm->line_str, bf, "debug_line_str");
}

} // namespace

bool vx_dwarf_lvm_build(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm, uint64_t rel, uint32_t flags)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	while (vm->state != VX_DWARF_LVM_STATE_COMPLETED) {
		vx_log_debug_in("vx_dwarf_lvm_resolve", "State machine: address=%#lx flags=%#lx state=%d cu_offset=%#llx section_offset=%#llx",
		    static_cast<unsigned long>(rel), static_cast<unsigned long>(flags), vm->state,
		    static_cast<unsigned long long>(vm->cu_end > vm->cursor ? vm->cu_end - vm->cursor : 0),
		    static_cast<unsigned long long>(vm->end > vm->cursor ? vm->end - vm->cursor : 0));
		switch (vm->state) {
		case VX_DWARF_LVM_STATE_START:
			vm->state = VX_DWARF_LVM_STATE_PHDR;
			[[fallthrough]];
		case VX_DWARF_LVM_STATE_PHDR:
			if (!vx_dwarf_lvm_phdr(dwarf, lvm))
				vm->state = VX_DWARF_LVM_STATE_FAIL;
			break;
		case VX_DWARF_LVM_STATE_RESOLVING:
			vm->state = vx_dwarf_lvm_resolving(lvm, rel, flags) ? VX_DWARF_LVM_STATE_PHDR
									      : VX_DWARF_LVM_STATE_FAIL;
			break;
		case VX_DWARF_LVM_STATE_STOP:
			vm->state = VX_DWARF_LVM_STATE_COMPLETED;
			continue;
		default:
			vx_log_debug_in("vx_dwarf_lvm_resolve", "LEAVE RESOLVE");
			return false;
		}
		// The section is done once the cursor has reached or passed its end.
		if (vm->state != VX_DWARF_LVM_STATE_FAIL && vm->cursor >= vm->end)
			vm->state = VX_DWARF_LVM_STATE_STOP;
	}
	return true;
}

namespace {

vx_dwarf_lvm_bucket *bucket_ready(vx_dwarf_lvm *lvm, uint64_t block)
{
	vx_dwarf_lvm_bucket *bucket = &lvm->lines[block & (VX_DWARF_LVM_BUCKETS - 1)];
	vx_dwarf_lvm_bucket_sort(bucket);
	return bucket;
}

bool same_block(uint64_t a, uint64_t b)
{
	return (a >> kBlockShift) == (b >> kBlockShift);
}

// The rows of one 64 KiB block within its bucket, [first, last).
struct Block {
	const vx_line *row;
	size_t first;
	size_t last;
	bool empty() const { return first == last; }
};

Block block_rows(vx_dwarf_lvm *lvm, uint64_t block)
{
	const vx_dwarf_lvm_bucket *bucket = bucket_ready(lvm, block);
	const vx_line *begin = bucket->entry, *end = bucket->entry + bucket->length;
	uint64_t low = block << kBlockShift, high = low | ((uint64_t(1) << kBlockShift) - 1);
	const vx_line *first =
	    std::lower_bound(begin, end, low, [](const vx_line &r, uint64_t a) { return r.address < a; });
	const vx_line *last =
	    std::upper_bound(first, end, high, [](uint64_t a, const vx_line &r) { return a < r.address; });
	return {bucket->entry, static_cast<size_t>(first - begin), static_cast<size_t>(last - begin)};
}

void range_match(const vx_line *row, uint64_t rel, uint64_t next)
{
	vx_log_debug_in("vx_dwarf_lvm_resolve", "Range match: [%#lx, %#lx, %#lx : %ld / %ld]", static_cast<unsigned long>(row->address),
	    static_cast<unsigned long>(rel), static_cast<unsigned long>(next), static_cast<long>(next - rel),
	    static_cast<long>(rel - row->address));
}

// Binary search over the whole bucket: a pc strictly between two rows
// answers the lower one; a pc equal to a row answers it, or for a caller
// frame the row before it. A bucket holds blocks 8 MiB apart: two rows of
// different blocks never bracket a pc, and a caller frame never steps back
// into another block (there, as at the bucket's first row, the row itself
// answers).
const vx_line *bucket_search(const vx_dwarf_lvm_bucket &bucket, uint64_t rel, uint32_t flags)
{
	const vx_line *row = bucket.entry;
	const size_t n = bucket.length;
	size_t lo = 0, hi = n;
	while (hi > lo) {
		size_t mid = (lo + hi) / 2;
		if (mid + 1 < n && row[mid].address < rel && rel < row[mid + 1].address) {
			// No other row can bracket or equal rel: the carry decides.
			if (!same_block(row[mid].address, row[mid + 1].address))
				return nullptr;
			range_match(&row[mid], rel, row[mid + 1].address);
			return &row[mid];
		}
		if (rel == row[mid].address) {
			// Of the rows at one address only the last covers code; a
			// caller frame answers the row below all of them.
			auto at = [](const vx_line &r, uint64_t a) { return r.address < a; };
			size_t first = static_cast<size_t>(std::lower_bound(row, row + mid, rel, at) - row);
			size_t last = static_cast<size_t>(
			    std::upper_bound(row + mid, row + n, rel, [](uint64_t a, const vx_line &r) { return a < r.address; }) - row) - 1;
			if ((flags & VX_DWARF_LVM_F_CALLER) && first > 0 && same_block(row[first - 1].address, rel)) {
				vx_log_debug_in("vx_dwarf_lvm_resolve", "Found previous line: %#lx", static_cast<unsigned long>(row[first - 1].address));
				return &row[first - 1];
			}
			return &row[last];
		}
		if (rel > row[mid].address)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

// A pc the bucket does not answer has no row of its own block on one side
// of it: its neighbours are the last row at or below it in this block or the
// previous one, and the first row above it in this block or the next one.
// Both must exist for the lower to cover it.
const vx_line *carry_search(vx_dwarf_lvm *lvm, uint64_t block, uint64_t rel)
{
	Block b = block_rows(lvm, block);
	const vx_line *lower = nullptr, *upper = nullptr;
	if (!b.empty() && rel > b.row[b.last - 1].address) {
		lower = &b.row[b.last - 1];
	} else if (block > 0) {
		Block previous = block_rows(lvm, block - 1);
		if (!previous.empty())
			lower = &previous.row[previous.last - 1];
	}
	if (!b.empty() && rel < b.row[b.first].address) {
		upper = &b.row[b.first];
	} else if (block < kLastBlock) {
		Block next = block_rows(lvm, block + 1);
		if (!next.empty())
			upper = &next.row[next.first];
	}
	if (lower == nullptr || upper == nullptr)
		return nullptr;
	range_match(lower, rel, upper->address);
	return lower;
}

// Whether a sequence ends in (from, upto]. Each bucket's ends are sorted,
// so its first end above from tells; the blocks are those the two
// addresses span (one or two: the searches reach one block back).
bool sequence_ends(vx_dwarf_lvm *lvm, uint64_t from, uint64_t upto)
{
	uint64_t block = from >> kBlockShift;
	for (unsigned k = 0; k < VX_DWARF_LVM_BUCKETS; k++, block++) {
		const auto &ends = bucket_ready(lvm, block)->ends;
		const uint64_t *begin = ends.address, *end = begin + ends.length;
		const uint64_t *next = std::upper_bound(begin, end, from);
		if (next != end && *next <= upto)
			return true;
		if (block == upto >> kBlockShift)
			break;
	}
	return false;
}

// The row that covers the code at a row's address, given the last of the
// rows there (the searches answer no other): the last of them that is not
// empty, or null when each of them ends its own sequence. Every row lies in
// its own address's bucket, where rows of one address are neighbours.
const vx_line *covering(vx_dwarf_lvm *lvm, const vx_line *last)
{
	const vx_line *begin = lvm->lines[(last->address >> kBlockShift) & (VX_DWARF_LVM_BUCKETS - 1)].entry;
	for (const vx_line *r = last;; r--) {
		if (!r->empty)
			return r;
		if (r == begin || r[-1].address != last->address)
			return nullptr;
	}
}

} // namespace

void vx_dwarf_lvm_bucket_sort(struct vx_dwarf_lvm_bucket *bucket)
{
	if (!bucket->sorted) {
		std::stable_sort(bucket->entry, bucket->entry + bucket->length,
		    [](const vx_line &a, const vx_line &b) { return a.address < b.address; });
		bucket->sorted = true;
	}
	if (bucket->ends.unsorted) {
		std::sort(bucket->ends.address, bucket->ends.address + bucket->ends.length);
		bucket->ends.unsorted = false;
	}
}

// Only the pc's own bucket is searched: another bucket holds no row of the
// pc's block, so no row there equals the pc, and with brackets confined to
// one block none of its pairs brackets it either. A row below the pc
// answers only when its sequence has not ended in between; an end never
// outweighs a row at its own address, which starts another sequence; a row
// at the end of its own sequence covers nothing and is passed over.
const struct vx_line *vx_dwarf_lvm_lookup(struct vx_dwarf_lvm *lvm, uint64_t rel, uint32_t flags)
{
	uint64_t block = rel >> kBlockShift;
	const vx_dwarf_lvm_bucket &bucket = *bucket_ready(lvm, block);
	const vx_line *found = bucket_search(bucket, rel, flags);
	if (found == nullptr)
		found = carry_search(lvm, block, rel);
	if (found != nullptr)
		found = covering(lvm, found);
	if (found == nullptr || found->address == rel)
		return found;
	// A caller's pc is a return address: the call before it may be the
	// last instruction of its sequence (a call that does not return).
	const bool caller = (flags & VX_DWARF_LVM_F_CALLER) != 0;
	if (!sequence_ends(lvm, found->address, caller ? rel - 1 : rel))
		return found;
	if (!caller)
		return nullptr;
	const vx_line *own = bucket_search(bucket, rel, 0);
	return own != nullptr && own->address == rel ? covering(lvm, own) : nullptr;
}

bool vx_dwarf_lvm_resolve(struct vx_bf *bf, uint64_t pc, struct vx_line *line, uint32_t flags)
{
	vx_dwarf_lvm *lvm = bf->lvm;
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	line->path = nullptr;
	// The bias is taken now: the file may have been mapped since the
	// table was built.
	lvm->base = vx_bf_relocate(bf);
	uint64_t rel = pc - lvm->base;
	if (dwarf == nullptr && lvm->vm.state != VX_DWARF_LVM_STATE_COMPLETED)
		strings_load(lvm, bf);
	if (!vx_dwarf_lvm_build(dwarf, lvm, rel, flags))
		return false;
	const vx_line *found = vx_dwarf_lvm_lookup(lvm, rel, flags);
	if (found == nullptr)
		return false;
	*line = *found;
	line->address += lvm->base;
	vx_log_debug("Resolved: %#llx -> %#llx", static_cast<unsigned long long>(rel),
	    static_cast<unsigned long long>(line->address));
	return true;
}

bool vx_bf_resolve_pc(struct vx_bf *bf, uint64_t pc, struct vx_line *line, uint32_t flags)
{
	line->path = nullptr;
	if (bf->state & VX_BF_STATE_LVM_FAILED)
		return false;
	if (!(bf->state & VX_BF_STATE_LVM)) {
		auto *lvm = static_cast<vx_dwarf_lvm *>(calloc(1, sizeof(vx_dwarf_lvm)));
		if (lvm == nullptr || !vx_dwarf_lvm_bf_init(lvm, bf)) {
			if (lvm != nullptr)
				vx_dwarf_lvm_destroy(lvm);
			free(lvm);
			bf->state |= VX_BF_STATE_LVM_FAILED;
			return false;
		}
		bf->lvm = lvm;
		bf->state |= VX_BF_STATE_LVM;
	}
	return vx_dwarf_lvm_resolve(bf, pc, line, flags);
}

namespace {

// Parses the header of the unit that produced a row again, keeping the
// table's building state.
bool unit_reload(vx_bf *bf, vx_dwarf_lvm *lvm, const uint8_t *unit)
{
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	if (unit < vm->data || unit >= vm->end)
		return false;
	vx_dwarf_lvm_state state = vm->state;
	const uint8_t *cursor = vm->cursor, *cu_end = vm->cu_end;
	vm->cursor = unit;
	vx_dwarf *dwarf = (bf->state & VX_BF_STATE_DWARF) ? bf->dwarf : nullptr;
	bool ok = vx_dwarf_lvm_phdr(dwarf, lvm);
	vm->state = state;
	vm->cursor = cursor;
	vm->cu_end = cu_end;
	// A half-read header must not pass for the unit's tables next time.
	if (!ok)
		vm->phdr_start = nullptr;
	return ok;
}

} // namespace

const char *vx_dwarf_lvm_file(struct vx_bf *bf, const struct vx_line *line, int64_t index)
{
	if (index == 0)
		return nullptr;
	if (!(bf->state & VX_BF_STATE_LVM) || line == nullptr)
		return nullptr;
	vx_dwarf_lvm *lvm = bf->lvm;
	vx_dwarf_lvm_vm *vm = &lvm->vm;
	if (vm->phdr_start != line->md && !unit_reload(bf, lvm, line->md)) {
		vx_log_warning("Unable to reload line number program header");
		return nullptr;
	}
	// Compared unsigned: a negative index is out of range, not below it.
	if (static_cast<uint64_t>(index) >= vm->files.length) {
		vx_log_warning("Invalid file index (%lld) in inline frame.", static_cast<long long>(index));
		return nullptr;
	}
	return vm->files.entry[index].path;
}
