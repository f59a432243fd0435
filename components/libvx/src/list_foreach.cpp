// Walkers over the sys/queue.h lists of the debugged program, read through
// the variable model. A corrupt core can hold a cyclic list: a link seen
// before, or more entries than any sane list has, ends the walk.
#include <unordered_set>

#include "vx/error.h"
#include "vx/internal/log.h"
#include "vx/variable.h"

namespace {

constexpr size_t kMaxEntries = 1000000;

struct ListNames {
	const char *function;
	const char *first;
	const char *next;
	const char *bad_type;
	const char *bad_entry;
	const char *pointer; // the link's name in the debug line of a failed load
};

const ListNames kList{"vx_list_foreach", "lh_first", "le_next", "invalid list value type",
    "failed to load lentry", "lptr"};
const ListNames kTailq{"vx_tailq_foreach", "tqh_first", "tqe_next", "invalid tailq value type", "failed to load tqentry",
    "tqptr"};

// Two entry records: the link being followed lives in the members of the
// previous entry while the next one is made.
struct Entries {
	vx_variable record[2] = {};
	int current = 0;
	~Entries()
	{
		vx_variable_deinit(&record[0]);
		vx_variable_deinit(&record[1]);
	}
	vx_variable *next()
	{
		current ^= 1;
		vx_variable_deinit(&record[current]);
		return &record[current];
	}
};

bool walk(const ListNames &names, vx_variable *head, const char *entry_name, vx_list_foreach_cb_t cb, void *closure,
    vx_error *error)
{
	*error = {};
	vx_variable_value(head);
	vx_variable *link = vx_variable_member_get(head, names.first);
	if (link == nullptr)
		return true;
	Entries entries;
	std::unordered_set<uint64_t> seen;
	for (;;) {
		if (!vx_variable_value(link)) {
			vx_log_debug_in(names.function, "Failed to load %s @ %#lx", names.pointer,
			    static_cast<unsigned long>(link->address));
			return false;
		}
		uint64_t pointer = vx_variable_ref(link);
		if (pointer == 0)
			return true;
		if (seen.size() >= kMaxEntries || !seen.insert(pointer).second) {
			vx_error_set(error, names.bad_entry, 0);
			return false;
		}
		vx_variable *entry = entries.next();
		if (!vx_variable_deref(entry, link, error))
			return false;
		if (!vx_variable_value(entry)) {
			vx_error_set(error, "Unable to load value", 0);
			return false;
		}
		if (entry->value.type != VX_VARIABLE_TYPE_TUPLE) {
			vx_error_set(error, names.bad_type, 0);
			return false;
		}
		if (!cb(entry, closure, error))
			return false;
		vx_variable *member = vx_variable_member_get(entry, entry_name);
		if (member == nullptr || !vx_variable_value(member)) {
			vx_error_set(error, names.bad_entry, 0);
			return false;
		}
		link = vx_variable_member_get(member, names.next);
		if (link == nullptr)
			return true;
	}
}

} // namespace

bool vx_list_foreach(struct vx_variable *head, const char *entry, vx_list_foreach_cb_t cb, void *closure,
    struct vx_error *error)
{
	return walk(kList, head, entry, cb, closure, error);
}

bool vx_tailq_foreach(struct vx_variable *head, const char *entry, vx_list_foreach_cb_t cb, void *closure,
    struct vx_error *error)
{
	return walk(kTailq, head, entry, cb, closure, error);
}
