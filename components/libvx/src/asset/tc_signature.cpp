// Type-cache signatures: kind, enclosing scopes, name.
#include <cstdlib>
#include <cstring>

#include "vx/dwarf.h"
#include "vx/internal/log.h"
#include "vx/internal/type.h"
#include "vx/tc.h"

namespace {

using namespace vxi::dwarf;

constexpr size_t kInitialCapacity = 64;

// Maps a DWARF tag to the signature's kind letter, and 0 for any tag that is not a class,
// enumeration, structure or union; the caller uses that 0 both to reject the entry itself and to
// skip non-type parents.
char kind_letter(uint64_t tag)
{
	switch (tag) {
	case TAG_class_type:
		return 'C';
	case TAG_enumeration_type:
		return 'E';
	case TAG_structure_type:
		return 'S';
	case TAG_union_type:
		return 'U';
	default:
		return 0;
	}
}

// Grows to twice the old capacity plus n, starting from 64 when the capacity is 0 (capacity 0, n 1
// gives 129). On a failed realloc the old buffer is left as it was, and it still belongs to the
// caller.
bool append(char **buffer, size_t *capacity, size_t *length, const char *bytes, size_t n)
{
	if (*length + n > *capacity) {
		size_t grown = (*capacity != 0 ? *capacity : kInitialCapacity) * 2 + n;
		void *p = realloc(*buffer, grown);
		if (p == nullptr)
			return false;
		*buffer = static_cast<char *>(p);
		*capacity = grown;
	}
	memcpy(*buffer + *length, bytes, n);
	*length += n;
	return true;
}

} // namespace

// The layout is the kind letter, then each enclosing type or namespace from the innermost outward,
// each followed by a separator byte, then the name, then a NUL that length counts. For a struct S
// in class C in namespace n this gives 'S', "C", sep, "n", sep, "S", NUL, so length is 7.
bool vx_tc_signature(struct vx_dwarf_die *die, char **buffer, size_t *capacity, size_t *length, const char *who)
{
	*length = 0;
	char letter = kind_letter(die->tag);
	if (letter == 0) {
		vx_log_error_in(who, "Tag %#llx is not a valid type cache entry", static_cast<unsigned long long>(die->tag));
		return false;
	}
	bool ok = append(buffer, capacity, length, &letter, 1);
	const char separator = 0x1e;
	// Parents that are neither types nor namespaces, such as functions, are passed over. An
	// unnamed scope still adds its separator, so its nesting level still shows in the signature.
	for (vx_dwarf_die *p = die->parent; ok && p != nullptr; p = p->parent) {
		if (kind_letter(p->tag) == 0 && p->tag != TAG_namespace)
			continue;
		const char *name = vx_dwarf_die_name(p);
		if (name != nullptr)
			ok = append(buffer, capacity, length, name, strlen(name));
		ok = ok && append(buffer, capacity, length, &separator, 1);
	}
	const char *name = vx_dwarf_die_name(die);
	if (ok && name != nullptr)
		ok = append(buffer, capacity, length, name, strlen(name));
	ok = ok && append(buffer, capacity, length, "", 1);
	if (!ok)
		vx_log_error_in(who, "failed to create type cache signature");
	return ok;
}
