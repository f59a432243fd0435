// Compiling a rule text ("target: postfix expression ...") to byte code.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "cfi_rule.h"

namespace {

// cur walks the text, and record stays at its start so errors can report the character offset; err
// holds the last message.
struct cfi_record_parse_ctx {
	const char *record;
	const char *cur;
	const symb_cfi_unwind_adapter *adapter;
	void *adapter_context;
	char err[256];
	// Takes the tokens of a definition whose register the architecture
	// does not describe (vector registers on AArch64): the unwinder cannot
	// hold that register, and the row's other rules still apply.
	cfi_expression skipped;
};

bool parse_err(cfi_record_parse_ctx &ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Always returns false, so callers can write "return parse_err(...)". If the prefix does not fit
// in err, the formatted detail is left out.
bool parse_err(cfi_record_parse_ctx &ctx, const char *fmt, ...)
{
	int n = snprintf(ctx.err, sizeof(ctx.err), "error parsing record '%s' at character %d: ", ctx.record,
	    static_cast<int>(ctx.cur - ctx.record));
	if (n >= 0 && static_cast<size_t>(n) < sizeof(ctx.err)) {
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(ctx.err + n, sizeof(ctx.err) - n, fmt, ap);
		va_end(ap);
	}
	if (ctx.err[0] == '\0')
		ctx.err[0] = '?'; // an error is never an empty message
	return false;
}

// current is null when tokens come before any "target:", so those tokens are dropped with a
// warning and parsing goes on. Capacity grows in 256-byte steps.
bool emit(cfi_record_parse_ctx &ctx, cfi_expression *current, const uint8_t *bytes, size_t n)
{
	if (current == nullptr) {
		fputs("warning: dropping cfi token; no current expression\n", stderr);
		return true;
	}
	try {
		if (current->data.size() + n >= current->data.capacity())
			current->data.reserve(current->data.capacity() + 256);
		current->data.insert(current->data.end(), bytes, bytes + n);
	} catch (const std::bad_alloc &) {
		return parse_err(ctx, "unable to allocate memory for expression data");
	}
	return true;
}

bool emit_byte(cfi_record_parse_ctx &ctx, cfi_expression *current, uint8_t kind)
{
	return emit(ctx, current, &kind, 1);
}

// Reads decimal digits while the value stays within a signed 16-bit literal.
bool scan_s16_rest(cfi_record_parse_ctx &ctx, int &value)
{
	value = 0;
	while (isdigit(static_cast<unsigned char>(*ctx.cur))) {
		value = value * 10 + (*ctx.cur - '0');
		// The check runs after each digit, so "40000" fails at its fifth digit. -32768 is rejected
		// too, because the magnitude is capped at 32767.
		if (value > 32767)
			return parse_err(ctx, "immediate value out of range");
		ctx.cur++;
	}
	return true;
}

bool is_ident_start(char c)
{
	return isalpha(static_cast<unsigned char>(c)) || c == '.' || c == '$';
}

bool is_ident_char(char c)
{
	return is_ident_start(c) || isdigit(static_cast<unsigned char>(c));
}

// A target or a register, ".cfa" and ".ra" matched over the identifier's
// own length (so a prefix of either selects it).
bool ident_is(const char *ident, size_t length, const char *name, size_t max)
{
	// max counts the terminating NUL, so ".cfax" (length 5) compares five bytes and does not match
	// ".cfa", while ".c" compares two bytes and does.
	return strncmp(ident, name, length < max ? length : max) == 0;
}

// A name followed by ':' switches current to that target; any other name emits an operand token
// into the current expression.
bool identifier(cfi_record_parse_ctx &ctx, cfi_expressions &exprs, cfi_expression *&current)
{
	const char *start = ctx.cur;
	while (is_ident_char(*ctx.cur))
		ctx.cur++;
	size_t length = static_cast<size_t>(ctx.cur - start);
	const symb_cfi_unwind_adapter *a = ctx.adapter;
	if (*ctx.cur == ':') {
		ctx.cur++;
		if (ident_is(start, length, ".cfa", 5)) {
			current = &exprs.cfa;
		} else if (ident_is(start, length, ".ra", 4)) {
			current = &exprs.ra;
		} else {
			int index = a->reg_name_to_index(ctx.adapter_context, start, length);
			// A known name whose index the expressions or the token byte
			// cannot hold is an error.
			if (index < 0)
				current = &ctx.skipped;
			else if (static_cast<size_t>(index) >= exprs.regs.size() || index > 63)
				return parse_err(ctx, "register index out of range: %d", index);
			else
				current = &exprs.regs[index];
		}
		// parse_cfi_rule runs on the same expressions for the initial rule and each delta, so
		// clearing here lets a later definition of a target replace the earlier one.
		current->data.clear();
		return true;
	}
	if (ident_is(start, length, ".cfa", 5))
		return emit_byte(ctx, current, CFI_TOK_ID_CFA);
	if (ident_is(start, length, ".ra", 4))
		return emit_byte(ctx, current, CFI_TOK_ID_RA);
	int index = a->reg_name_to_index(ctx.adapter_context, start, length);
	if (index < 0 && current == &ctx.skipped)
		return true; // the whole definition is dropped anyway
	if (index < 0)
		return parse_err(ctx, "invalid register name '%.*s'", static_cast<int>(length), start);
	// Register tokens run from 192 to 255, so the largest index is 63.
	if (index > CFI_TOK_ID_LAST_REG_INDEX - CFI_TOK_ID_FIRST_REG_INDEX)
		return parse_err(ctx, "register index out of range: %d", index);
	return emit_byte(ctx, current, static_cast<uint8_t>(CFI_TOK_ID_FIRST_REG_INDEX + index));
}

bool literal(cfi_record_parse_ctx &ctx, cfi_expression *current, bool negative)
{
	int value;
	if (!scan_s16_rest(ctx, value))
		return false;
	// For "-5" the scan returns 5, and the stored bytes are the token followed by -5 as an int16
	// in host byte order.
	int16_t v = static_cast<int16_t>(negative ? -value : value);
	uint8_t bytes[3] = {CFI_TOK_LITERAL_S16};
	std::memcpy(bytes + 1, &v, sizeof(v));
	return emit(ctx, current, bytes, sizeof(bytes));
}

bool parse(cfi_record_parse_ctx &ctx, cfi_expressions &exprs)
{
	cfi_expression *current = nullptr;
	while (*ctx.cur != '\0') {
		char c = *ctx.cur;
		bool ok = true;
		if (isspace(static_cast<unsigned char>(c))) {
			ctx.cur++;
		} else if (is_ident_start(c)) {
			ok = identifier(ctx, exprs, current);
		} else if (c == '-' && isdigit(static_cast<unsigned char>(ctx.cur[1]))) {
			ctx.cur++;
			ok = literal(ctx, current, true);
		} else if (isdigit(static_cast<unsigned char>(c))) {
			ok = literal(ctx, current, false);
		} else if (const char *op = strchr("+-*/%@^", c); op != nullptr) {
			static const uint8_t kinds[] = {CFI_TOK_ADD, CFI_TOK_SUB, CFI_TOK_MUL, CFI_TOK_DIV, CFI_TOK_MOD,
			    CFI_TOK_ALIGN, CFI_TOK_DEREF_MEM};
			ok = emit_byte(ctx, current, kinds[op - "+-*/%@^"]);
			ctx.cur++;
		} else if (c == '=') {
			ok = parse_err(ctx, "unsupported token '=' in expression");
		} else {
			ok = parse_err(ctx, "unexpected character '%c'", c);
		}
		if (!ok)
			return false;
	}
	return true;
}

} // namespace

bool parse_cfi_rule(const symb_cfi_unwind_adapter *adapter, void *context, cfi_expressions &expressions,
    const char *record)
{
	// err and skipped start empty. The target expressions are not reset here, only the ones a
	// definition in this record names.
	cfi_record_parse_ctx ctx{record, record, adapter, context, {}, {}};
	if (parse(ctx, expressions))
		return true;
	fprintf(stderr, "error parsing expression '%s': %s\n", record, ctx.err);
	return false;
}
