// One unwind step from a file's STACK CFI rules.
#include <cstdio>
#include <cstring>
#include <new>

#include "cfi_rule.h"
#include "symb_reader.h"

namespace {

// The initial rule is parsed first and then each delta in table order, so the expressions end up
// as the row in effect at the looked-up address. Records are copied out with memcpy rather than
// dereferenced in place.
bool parse_rules(symb_reader *reader, const symb_cfi_ruleset &set, const symb_cfi_unwind_adapter *adapter,
    void *context, cfi_expressions &exprs)
{
	const SymbReader &r = reader->inner;
	symb_cfi_rule initial;
	std::memcpy(&initial, set.initial_rule, sizeof(initial));
	const char *text = r.string_relocate(initial.rule);
	if (text == nullptr) {
		fputs("unable to obtain initial rule\n", stderr);
		return false;
	}
	if (!parse_cfi_rule(adapter, context, exprs, text)) {
		fprintf(stderr, "failed parsing rule: %s\n", text);
		return false;
	}
	for (int i = 0; i < set.n_delta_rules; i++) {
		symb_cfi_delta_rule delta;
		std::memcpy(&delta, set.delta_rules + i, sizeof(delta));
		text = r.string_relocate(delta.rule);
		if (text == nullptr) {
			fputs("unable to obtain delta rule\n", stderr);
			return false;
		}
		if (!parse_cfi_rule(adapter, context, exprs, text)) {
			fprintf(stderr, "failed parsing rule: %s\n", text);
			return false;
		}
	}
	return true;
}

} // namespace

// The CFA is evaluated first with cfa 0, and the return address and registers then use the
// computed value. A register with no rule gets the default, and one whose evaluation fails is left
// unwritten without failing the step. The CFA and return-address registers are written last, so
// they override any per-register rule.
bool symb_cfi_unwind(symb_reader *reader, uint64_t address, const symb_cfi_unwind_adapter *adapter, void *context)
{
	int num_regs = adapter->num_regs(context);
	symb_cfi_ruleset set;
	if (num_regs < 0 || !reader->inner.cfi_lookup(address, &set))
		return false;
	cfi_expressions exprs;
	try {
		// Sizing regs to num_regs sets the bound that identifier() checks register indices
		// against.
		exprs.regs.resize(static_cast<size_t>(num_regs));
	} catch (const std::bad_alloc &) {
		fputs("error: unable to allocate memory for register expressions\n", stderr);
		fputs("failed initializing CFI expressions\n", stderr);
		return false;
	}
	if (!parse_rules(reader, set, adapter, context, exprs)) {
		fputs("failed parsing CFI rules\n", stderr);
		return false;
	}
	// Without both a CFA and a return-address rule no step can be made.
	if (exprs.cfa.empty() || exprs.ra.empty())
		return false;
	uint64_t cfa, ra;
	if (!eval_expr(exprs.cfa, adapter, context, 0, &cfa)) {
		fputs("failed evaluating the canonical frame adddress\n", stderr);
		return false;
	}
	if (!eval_expr(exprs.ra, adapter, context, cfa, &ra)) {
		fputs("failed evaluating the return address\n", stderr);
		return false;
	}
	for (int i = 0; i < num_regs; i++) {
		uint64_t value;
		if (exprs.regs[i].empty())
			adapter->write_caller_reg_default(context, i);
		else if (eval_expr(exprs.regs[i], adapter, context, cfa, &value))
			adapter->write_caller_reg(context, i, value);
	}
	if (!adapter->write_caller_reg(context, adapter->cfa_reg_index(context), cfa))
		return false;
	return adapter->write_caller_reg(context, adapter->ra_reg_index(context), ra);
}
