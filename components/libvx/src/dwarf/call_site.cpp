// Call-site records: one per call-site DIE (DW_TAG_GNU_call_site and the
// DWARF 5 DW_TAG_call_site alike), kept in their unit's list and indexed per
// process by return address.
#include <cstdlib>

#include "vx/hash.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/misc.h"
#include "vx/process.h"

namespace {

// Each attribute under its GNU name and its DWARF 5 name.
enum : uint64_t {
	// These attribute codes are passed in pairs to attr, together with their other-named
	// counterparts, so either form of the call-site DIE is accepted.
	AT_call_return_pc = 0x7d,
	AT_call_origin = 0x7f,
	AT_call_tail_call = 0x82,
	AT_call_target = 0x83,
	AT_GNU_call_site_target = 0x2113,
	AT_GNU_tail_call = 0x2115,
};

// The initial capacity of each process's return-address index.
constexpr unsigned long kIndexCapacity = 64;

// Hashing and equality both read only key.ret_pc, so two records with the same return address
// count as the same key in the index.
unsigned long cs_hash(const void *object, unsigned long seed)
{
	uint64_t pc = static_cast<const vx_dwarf_call_site *>(object)->key.ret_pc;
	return vx_murmur64a(&pc, sizeof pc, seed);
}

bool cs_equal(const void *a, const void *b)
{
	return static_cast<const vx_dwarf_call_site *>(a)->key.ret_pc ==
	    static_cast<const vx_dwarf_call_site *>(b)->key.ret_pc;
}

// Looks up whichever of the two attribute names the DIE has and fills the pair with the value and
// its attribute description.
bool attr(vx_dwarf_die *die, uint64_t gnu, uint64_t dwarf5, vx_dwarf_attr_pair &pair)
{
	const vx_dwarf_attribute *a = nullptr;
	if (!vx_dwarf_die_either_attr_get(die, gnu, dwarf5, &pair.die, &a))
		return false;
	pair.attribute = a;
	return true;
}

} // namespace

struct vx_dwarf_call_site *vx_dwarf_cs_create(struct vx_dwarf *dwarf, struct vx_dwarf_die *die)
{
	using namespace vxi::dwarf;
	vx_dwarf_attr_pair pair{};
	if (!attr(die, AT_low_pc, AT_call_return_pc, pair)) {
		vx_log_debug("Ignoring callsite DIE %#llx: no return address", static_cast<unsigned long long>(die->offset));
		return nullptr;
	}
	// Records live in their unit's list; a DIE read without a unit has none.
	if (die->cu == nullptr)
		return nullptr;
	// The address is stored as read, with no relocation applied.
	uint64_t ret_pc = pair.die->value;
	vx_log_debug("Processing call site DIE %#llx with return address %#llx",
	    static_cast<unsigned long long>(die->offset), static_cast<unsigned long long>(ret_pc));
	auto *cs = static_cast<vx_dwarf_call_site *>(calloc(1, sizeof(vx_dwarf_call_site)));
	if (cs == nullptr) {
		vx_log_warning("Failed to allocate call_site.");
		return nullptr;
	}
	cs->key.ret_pc = ret_pc;
	cs->dwarf = dwarf;
	cs->cu = die->cu;
	cs->cs_die = die;
	// When an origin is present, the record has a callee DIE, and the attribute's value is kept in
	// callee_tag.
	if (attr(die, AT_abstract_origin, AT_call_origin, pair)) {
		cs->flags |= VX_DWARF_CS_CALLEE_DIE;
		cs->target.callee_tag = pair.die->value;
		vx_log_debug("Call site %#llx has target DIE %#llx", static_cast<unsigned long long>(ret_pc),
		    static_cast<unsigned long long>(cs->target.callee_tag));
	}
	// A tail-call attribute that is not a flag discards the whole record. It is freed here before
	// it is linked anywhere.
	if (attr(die, AT_GNU_tail_call, AT_call_tail_call, pair)) {
		bool tail = false;
		if (!vx_dwarf_attribute_flag_value(&pair, &tail)) {
			vx_log_debug("Unexpected GNU_tail_call attribute type");
			free(cs);
			return nullptr;
		}
		if (tail)
			cs->flags |= VX_DWARF_CS_TAIL_CALL;
	}
	// An origin and a target expression exclude each other. A DIE with both yields no record.
	if (attr(die, AT_GNU_call_site_target, AT_call_target, pair)) {
		if (cs->flags & VX_DWARF_CS_CALLEE_DIE) {
			vx_log_debug("Call site %#llx has both abstract origin and target attribute",
			    static_cast<unsigned long long>(ret_pc));
			free(cs);
			return nullptr;
		}
		cs->flags |= VX_DWARF_CS_TARGET_EXPR;
		cs->target.attr = pair;
		vx_log_debug("Unhandled DW_AT_call_site_target encountered");
	}
	// New records are appended at the tail through linkage, so the unit's list keeps DIE order.
	auto &list = die->cu->call_site;
	if (list.last != nullptr)
		list.last->linkage = cs;
	else
		list.first = cs;
	list.last = cs;
	return cs;
}

// Frees every record of the unit. Records hoisted into a process index must not be looked up after
// this.
void vx_dwarf_cs_release(struct vx_dwarf_cu *cu)
{
	for (vx_dwarf_call_site *cs = cu->call_site.first; cs != nullptr;) {
		vx_dwarf_call_site *next = cs->linkage;
		free(cs);
		cs = next;
	}
	cu->call_site.first = cu->call_site.last = nullptr;
}

bool vx_dwarf_cs_init(struct vx_process *process)
{
	// Sets up a ConcurrencyKit hash set of object pointers in single-producer, multi-consumer
	// mode: one writer at a time, with concurrent readers.
	return vx_ck_hs_init_capacity(&process->dwarf_call_site.cache, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, cs_hash,
	    cs_equal, kIndexCapacity);
}

void vx_dwarf_cs_deinit(struct vx_process *process)
{
	// The records belong to their units; only the index goes.
	if (process->dwarf_call_site.cache.map != nullptr)
		ck_hs_destroy(&process->dwarf_call_site.cache);
	// Zeroing the set leaves map null, so a second deinit skips destroy.
	process->dwarf_call_site.cache = {};
}

void vx_dwarf_cs_hoist(struct vx_process *process, struct vx_dwarf_cu *cu)
{
	unsigned long long n = 0;
	const char *name = cu->name != nullptr ? cu->name : "(null)";
	for (vx_dwarf_call_site *cs = cu->call_site.first; cs != nullptr; cs = cs->linkage) {
		unsigned long h = CK_HS_HASH(&process->dwarf_call_site.cache, cs_hash, cs);
		// ck_hs_put does not replace an existing key, so the first record hoisted for a return
		// address is the one kept.
		if (!ck_hs_put(&process->dwarf_call_site.cache, h, cs)) {
			// One duplicate must not hide the unit's later call sites.
			vx_log_debug("Duplicate call site in cache: CU:%s %#llx PC %p", name,
			    static_cast<unsigned long long>(cu->start), reinterpret_cast<void *>(cs->key.ret_pc));
			continue;
		}
		n++;
	}
	vx_log_debug("Call sites hoisted for CU:%s (%llu)", name, n);
}

struct vx_dwarf_call_site *vx_dwarf_cs_lookup(struct vx_process *process, uint64_t ret_pc)
{
	vx_log_debug("Locating call_site %#llx", static_cast<unsigned long long>(ret_pc));
	// A temporary record carrying only ret_pc is enough as a key, because hash and equality read
	// nothing else.
	vx_dwarf_call_site key{};
	key.key.ret_pc = ret_pc;
	unsigned long h = CK_HS_HASH(&process->dwarf_call_site.cache, cs_hash, &key);
	// Returns null when no hoisted record has this return address.
	return static_cast<vx_dwarf_call_site *>(ck_hs_get(&process->dwarf_call_site.cache, h, &key));
}
