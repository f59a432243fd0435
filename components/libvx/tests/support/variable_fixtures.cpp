/*
 * Makes test variables from DWARF DIEs and walks into their values. variable_die scans every DIE
 * for the first named variable with a location or constant value, and variable_from_die turns such
 * a DIE into a heap variable. each_element drives an array iterator, handing leaf values and
 * nested rows to callbacks. VariablePath::follow reads the root's value, then consumes the path
 * one ".name" or "[n]" segment at a time, and index handles runs of subscripts. Element variables
 * live in the walker's deque, so returned pointers stay valid until the walker is destroyed.
 */
#include "variable_fixtures.h"

#include <cstdlib>

#include "dwarf_test.h"
#include "vx/type.h"

namespace vxi::test {

vx_dwarf_die *variable_die(vx_dwarf *dwarf, const std::string &name)
{
	vx_dwarf_die *found = nullptr;
	// for_each_die cannot be stopped from the lambda, so the non-null `found` check makes every
	// later DIE a no-op and keeps the first match.
	for_each_die(dwarf, [&](vx_dwarf_die *d) {
		if (found != nullptr || d->tag != 0x34 || !(d->flags & (VX_DWARF_DIE_F_LOCATION | VX_DWARF_DIE_F_CONST_VALUE)))
			return;
		const char *n = vx_dwarf_die_name(d);
		if (n != nullptr && name == n)
			found = d;
	});
	return found;
}

vx_variable *variable_from_die(vx_dwarf_die *die, vx_dwarf *dwarf, const vx_variable_context &context)
{
	// calloc zeroes every field that is not set below.
	auto *v = static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
	v->name = vx_dwarf_die_name(die);
	v->die = die;
	v->dwarf = dwarf;
	v->type = vx_dwarf_die_type_get(die);
	if (v->type == nullptr)
		v->type = vx_type_bottom();
	// Only the location and const-value bits are carried over, and die->cache.location is read as
	// whichever of the two the DIE has.
	v->location.flags = die->flags & (VX_DWARF_DIE_F_LOCATION | VX_DWARF_DIE_F_CONST_VALUE);
	v->location.value = die->cache.location;
	v->context = context;
	return v;
}

bool each_element(vx_variable_array_iterator &it, const std::function<bool(vx_variable &, size_t)> &on_value,
    const std::function<bool(vx_variable_array_iterator *, size_t)> &on_row)
{
	for (;;) {
		vx_variable element{};
		size_t index = 0;
		vx_variable_array_action action = vx_variable_array_iterate(&it, &element, &index);
		if (action == VX_VARIABLE_ARRAY_END)
			return true;
		bool go;
		if (action == VX_VARIABLE_ARRAY_NEST) {
			vx_variable_array_iterator inner{};
			// When the inner dimension cannot be entered, on_row gets null and decides for itself
			// whether the walk goes on.
			go = on_row(vx_variable_array_iterator_nest(&inner, &it) ? &inner : nullptr, index);
		} else {
			go = on_value(element, index);
			// The element is released as soon as on_value returns, so a visitor must not keep a
			// pointer to it.
			vx_variable_deinit(&element);
		}
		if (!go)
			return false;
	}
}

VariablePath::~VariablePath()
{
	for (vx_variable &e : elements_)
		vx_variable_deinit(&e);
}

vx_variable *VariablePath::index(vx_variable *array, const std::string &path, size_t &at, std::string *why)
{
	vx_variable_array_iterator it;
	if (!vx_variable_array_iterator_init(&it, array)) {
		*why = "not an array before " + path.substr(at);
		return nullptr;
	}
	while (at < path.size() && path[at] == '[') {
		// For "[1][2]" with at = 0: close = 2, want = 1, and at moves to 3, the next '['.
		size_t close = path.find(']', at);
		size_t want = std::stoul(path.substr(at + 1, close - at - 1));
		at = close + 1;
		for (;;) {
			vx_variable element;
			size_t offset = 0;
			vx_variable_array_action action = vx_variable_array_iterate(&it, &element, &offset);
			if (action == VX_VARIABLE_ARRAY_END) {
				*why = "index " + std::to_string(want) + " past the end";
				return nullptr;
			}
			// Elements before the wanted offset are passed over by iterating on.
			if (offset != want)
				continue;
			if (action == VX_VARIABLE_ARRAY_NEST) {
				vx_variable_array_iterator inner;
				if (!vx_variable_array_iterator_nest(&inner, &it)) {
					*why = "no inner dimension";
					return nullptr;
				}
				// A nested dimension replaces the iterator, and the outer loop reads the next
				// subscript against it.
				it = inner;
				break;
			}
			// Pushing onto a deque leaves earlier elements in place, so pointers handed out before
			// stay valid.
			elements_.push_back(element);
			vx_variable *e = &elements_.back();
			if (!vx_variable_value(e)) {
				*why = std::string("element: ") + (e->error.message ? e->error.message : "(no message)");
				return nullptr;
			}
			// An element that is itself indexed further starts a fresh array walk on that element.
			if (at < path.size() && path[at] == '[')
				return index(e, path, at, why);
			return e;
		}
	}
	*why = "ran out of indexes inside an array";
	return nullptr;
}

vx_variable *VariablePath::follow(vx_variable *root, const std::string &path, std::string *why)
{
	vx_variable *cur = root;
	if (!vx_variable_value(cur)) {
		*why = std::string("root: ") + (cur->error.message ? cur->error.message : "(no message)");
		return nullptr;
	}
	size_t at = 0;
	while (at < path.size()) {
		if (path[at] == '.') {
			size_t end = path.find_first_of(".[", at + 1);
			// For ".in.arr[1]" at 0: end = 3, name = "in", and at = 3, where the next segment
			// starts.
			std::string name = path.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
			at = end == std::string::npos ? path.size() : end;
			vx_variable *m = vx_variable_member_get(cur, name.c_str());
			if (m == nullptr) {
				*why = "no member " + name;
				return nullptr;
			}
			if (!vx_variable_value(m)) {
				*why = name + ": " + (m->error.message ? m->error.message : "(no message)");
				return nullptr;
			}
			cur = m;
		} else if (path[at] == '[') {
			cur = index(cur, path, at, why);
			if (cur == nullptr)
				return nullptr;
		} else {
			*why = "bad path " + path;
			return nullptr;
		}
	}
	return cur;
}

bool is_cxx_reference(const vx_type *t)
{
	const vx_type *base = vx_type_base(const_cast<vx_type *>(t));
	// The tag is tested on the type that vx_type_base reaches, so typedefs and qualifiers in front
	// do not hide it.
	return base != nullptr && base->die != nullptr && (base->die->tag == 0x10 || base->die->tag == 0x42);
}

} // namespace vxi::test
