// Reads a variable's value and all it holds, as a consumer of values does:
// its size, an enumeration's label, members by name, array elements
// through nested iterators. A budget of values per input and a depth bound
// keep a crafted type from making one input run long.
#pragma once

#include <cstdint>

#include "vx/variable.h"

struct FuzzValues {
	unsigned budget = 4096;
	volatile uint64_t sink = 0;

	void read(vx_variable *v, unsigned depth = 0)
	{
		if (depth > 8 || budget == 0)
			return;
		budget--;
		if (!vx_variable_value(v))
			return;
		vx_variable_sizeof(v);
		switch (v->value.type) {
		case VX_VARIABLE_TYPE_ENUM: {
			const char *label = nullptr;
			vx_variable_enum(v, &label);
			if (label != nullptr)
				sink = sink + static_cast<unsigned char>(label[0]);
			break;
		}
		case VX_VARIABLE_TYPE_TUPLE:
			for (uint32_t i = 0; i < v->value.v.tpl.length; i++) {
				vx_variable *m = &v->value.v.tpl.variable[i];
				if (m->name != nullptr)
					vx_variable_member_get(v, m->name);
				read(m, depth + 1);
			}
			break;
		case VX_VARIABLE_TYPE_ARRAY: {
			vx_variable_array_iterator it{};
			size_t length = 0;
			vx_variable_array_length(v, &length);
			if (vx_variable_array_iterator_init(&it, v))
				elements(it, depth);
			break;
		}
		default:
			sink = sink + v->value.v.ull;
		}
	}

private:
	void elements(vx_variable_array_iterator &it, unsigned depth)
	{
		while (budget > 0) {
			vx_variable element{};
			size_t index = 0;
			vx_variable_array_action action = vx_variable_array_iterate(&it, &element, &index);
			if (action == VX_VARIABLE_ARRAY_END)
				return;
			budget--;
			if (action == VX_VARIABLE_ARRAY_NEST) {
				vx_variable_array_iterator inner{};
				if (depth < 8 && vx_variable_array_iterator_nest(&inner, &it))
					elements(inner, depth + 1);
				continue;
			}
			read(&element, depth + 1);
			vx_variable_deinit(&element);
		}
	}
};
