// Variables made from DIEs of a real program for the value tests: global
// variables in a process context, and paths such as "s.in.arr[1][2]"
// followed through members and array elements.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "vx/dwarf.h"
#include "vx/variable.h"

namespace vxi::test {

// The first variable DIE named `name` (following a specification) that has
// a location or a constant value; units stay loaded.
vx_dwarf_die *variable_die(vx_dwarf *dwarf, const std::string &name);

// A heap variable of the DIE, as the DIE builders make them: type from the
// DIE (void without one), location from its cached DW_AT_location or
// DW_AT_const_value, in the given context. Released with
// vx_variable_destroy.
vx_variable *variable_from_die(vx_dwarf_die *die, vx_dwarf *dwarf, const vx_variable_context &context);

// Whether the type, through typedefs and qualifiers, is a C++ lvalue or
// rvalue reference (a pointer type is not).
bool is_cxx_reference(const vx_type *t);

// Walks an array's elements in index order: on_value gets each element
// (released after it returns), on_row each inner dimension's iterator, or
// null when that cannot be entered. A visitor's false stops the walk, which
// then returns false.
bool each_element(vx_variable_array_iterator &it, const std::function<bool(vx_variable &, size_t)> &on_value,
    const std::function<bool(vx_variable_array_iterator *, size_t)> &on_row);

// Follows a path of members (".name") and indexes ("[n]") from a resolved
// variable; element variables are kept (and released) by the walker.
class VariablePath {
public:
	~VariablePath();
	// The variable at the path below root with its value read, or null
	// (why says where the walk stopped).
	vx_variable *follow(vx_variable *root, const std::string &path, std::string *why);

private:
	vx_variable *index(vx_variable *array, const std::string &path, size_t &at, std::string *why);
	std::deque<vx_variable> elements_;
};

} // namespace vxi::test
