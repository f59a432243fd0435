// Evaluating one compiled expression against the callee's registers and
// the process memory.
//
// Operand order of -, /, % and @ is the rule producers': the value below
// the top is the left operand, so "a b -" is a - b, "a b /" is a / b and
// "a b @" rounds a down to a multiple of the power of two b (a & -b). A
// division or remainder by 0 yields 0.
#include <cstdio>
#include <cstring>
#include <new>

#include "cfi_rule.h"

namespace {

struct eval_stack {
	std::vector<uint64_t> values;

	eval_stack() { values.reserve(256); }
	bool push(uint64_t v)
	{
		try {
			if (values.size() == values.capacity())
				values.reserve(values.capacity() + 256);
			values.push_back(v);
		} catch (const std::bad_alloc &) {
			fputs("unable to allocate memory for evaluation stack", stderr);
			return false;
		}
		return true;
	}
	bool pop2(uint64_t &left, uint64_t &right)
	{
		if (values.size() < 2) {
			fputs("failed to pop values off stack\n", stderr);
			return false;
		}
		right = values.back();
		values.pop_back();
		left = values.back();
		values.pop_back();
		return true;
	}
};

uint64_t binary(uint8_t op, uint64_t a, uint64_t b)
{
	switch (op) {
	case CFI_TOK_ADD: return a + b;
	case CFI_TOK_SUB: return a - b;
	case CFI_TOK_MUL: return a * b;
	case CFI_TOK_DIV: return b == 0 ? 0 : a / b;
	case CFI_TOK_MOD: return b == 0 ? 0 : a % b;
	default: return a & (0 - b); // CFI_TOK_ALIGN
	}
}

} // namespace

bool eval_expr(const cfi_expression &expression, const symb_cfi_unwind_adapter *adapter, void *context,
    uint64_t cfa, uint64_t *result)
{
	const std::vector<uint8_t> &d = expression.data;
	if (d.empty()) {
		fprintf(stderr, "unexpected number of values of stack (%zd)\n", static_cast<ssize_t>(0));
		return false;
	}
	int num_regs = adapter->num_regs(context);
	eval_stack stack;
	for (size_t pos = 0; pos < d.size(); pos++) {
		uint8_t tok = d[pos];
		uint64_t a, b;
		switch (tok) {
		case CFI_TOK_ADD:
		case CFI_TOK_SUB:
		case CFI_TOK_MUL:
		case CFI_TOK_DIV:
		case CFI_TOK_MOD:
		case CFI_TOK_ALIGN:
			if (!stack.pop2(a, b) || !stack.push(binary(tok, a, b)))
				return false;
			break;
		case CFI_TOK_DEREF_MEM:
			if (stack.values.empty()) {
				fputs("failed to pop value off stack\n", stderr);
				return false;
			}
			a = stack.values.back();
			stack.values.pop_back();
			if (!adapter->read_process_mem(context, a, &b) || !stack.push(b))
				return false;
			break;
		case CFI_TOK_LITERAL_S16: {
			if (d.size() - pos < 3) {
				fputs("unexpected end of op data\n", stderr);
				return false;
			}
			int16_t v;
			std::memcpy(&v, &d[pos + 1], sizeof(v));
			pos += 2;
			if (!stack.push(static_cast<uint64_t>(static_cast<int64_t>(v))))
				return false;
			break;
		}
		case CFI_TOK_ID_CFA:
			if (!stack.push(cfa))
				return false;
			break;
		case CFI_TOK_ID_RA:
			fputs("unexpected token encountered in eval\n", stderr);
			return false;
		default: {
			int index = tok - CFI_TOK_ID_FIRST_REG_INDEX;
			if (tok < CFI_TOK_ID_FIRST_REG_INDEX || index >= num_regs) {
				fprintf(stderr, "invalid register index %d in cfi data at position %zd\n", index,
				    static_cast<ssize_t>(pos));
				return false;
			}
			// A register the callee's frame does not hold has no value to
			// stand in for: the expression cannot be computed.
			if (!adapter->read_callee_reg(context, index, &a) || !stack.push(a))
				return false;
			break;
		}
		}
	}
	if (stack.values.size() != 1) {
		fprintf(stderr, "unexpected number of values of stack (%zd)\n", static_cast<ssize_t>(stack.values.size()));
		return false;
	}
	*result = stack.values[0];
	return true;
}
