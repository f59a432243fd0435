// Stack-CFI rules compiled to postfix byte code: one expression per target
// (the CFA, the return address, each register).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "symb/symb_c.h"

enum cfi_token_kind : uint8_t {
	CFI_TOK_NONE = 0,
	CFI_TOK_DEFINITION = 1,
	CFI_TOK_ADD = 64,
	CFI_TOK_SUB = 65,
	CFI_TOK_MUL = 66,
	CFI_TOK_DIV = 67,
	CFI_TOK_MOD = 68,
	CFI_TOK_ALIGN = 69,
	CFI_TOK_DEREF_MEM = 96,
	CFI_TOK_LITERAL_S16 = 112, // 'p', then a signed 16-bit value
	CFI_TOK_ID_CFA = 190,
	CFI_TOK_ID_RA = 191,
	CFI_TOK_ID_FIRST_REG_INDEX = 192,
	CFI_TOK_ID_LAST_REG_INDEX = 255,
};

struct cfi_expression {
	std::vector<uint8_t> data;
	bool empty() const { return data.empty(); }
};

struct cfi_expressions {
	cfi_expression cfa;
	cfi_expression ra;
	std::vector<cfi_expression> regs;
};

bool parse_cfi_rule(const symb_cfi_unwind_adapter *adapter, void *context, cfi_expressions &expressions,
    const char *record);
bool eval_expr(const cfi_expression &expression, const symb_cfi_unwind_adapter *adapter, void *context,
    uint64_t cfa, uint64_t *result);
