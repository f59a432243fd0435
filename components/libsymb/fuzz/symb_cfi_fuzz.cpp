// Fuzzes STACK CFI rule texts: parsing into byte code and evaluating it
// against a register file and a memory that answers for some addresses.
//
// Input: lines of text; the first is the initial rule over [0x1000,
// 0x1100), each later one a delta rule at 0x1000 + 8 × its line number.
// The unwind runs at 0x10f0, so every rule applies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_quiet.h"
#include "symb/symb.h"

namespace {

const char *const kNames[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11",
    "r12", "r13", "r14", "r15", "rip"};
constexpr int kRegs = 17;

struct Process {
	uint64_t written[kRegs + 1];
};

int real(int index)
{
	return index == SYMB_CFI_REG_SP ? 7 : index == SYMB_CFI_REG_IP ? 16 : index == SYMB_CFI_REG_FP ? 6 : index;
}

const symb_cfi_unwind_adapter kAdapter = {
    .num_regs = [](void *) { return kRegs; },
    .reg_name_to_index =
        [](void *, const char *name, size_t length) {
	        if (length > 0 && name[0] == '$') {
		        name++;
		        length--;
	        }
	        for (int i = 0; i < kRegs; i++)
		        if (strncmp(kNames[i], name, length) == 0)
			        return i;
	        return -1;
        },
    .cfa_reg_index = [](void *) { return static_cast<int>(SYMB_CFI_REG_SP); },
    .ra_reg_index = [](void *) { return static_cast<int>(SYMB_CFI_REG_IP); },
    .read_callee_reg =
        [](void *, int index, uint64_t *value) {
	        index = real(index);
	        if (index < 0 || index >= kRegs || index == 12)
		        return false; // r12 is not held
	        *value = 0x7ffe0000 + uint64_t(index) * 8;
	        return true;
        },
    .read_process_mem =
        [](void *, uint64_t address, uint64_t *value) {
	        if (address % 8 != 0)
		        return false;
	        *value = address ^ 0x5555;
	        return true;
        },
    .write_caller_reg =
        [](void *c, int index, uint64_t value) {
	        index = real(index);
	        if (index < 0 || index >= kRegs)
		        return false;
	        static_cast<Process *>(c)->written[index] = value;
	        return true;
        },
    .write_caller_reg_default = [](void *, int) {},
};

} // namespace

// The parser and the evaluator report every failure on standard error:
// libFuzzer drops that output, keeping its own and the sanitizers'.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_quiet_output(argc, argv);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> rules;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line) && rules.size() < 30;)
		rules.push_back(line.substr(0, line.find('\0')));
	if (rules.empty())
		return 0;

	StringMap strings;
	for (const std::string &r : rules)
		strings.emplace(r, 0);
	std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
	symb_header header{};
	symb_write_string_table(out, header, strings, "Linux", "x86_64", "ID", "fuzz", "", "");
	symb_write_cfi_headers(out, header, 1, rules.size() - 1);
	symb_write_cfi_init(out, 0x1000, 0x100, strings, rules[0]);
	for (size_t i = 1; i < rules.size(); i++)
		symb_write_cfi_delta(out, static_cast<uint32_t>(0x1000 + 8 * i), strings, rules[i]);
	symb_write_header(out, header);
	std::string image = out.str();

	symb_reader *r;
	if (!symb_reader_init(&r, image.data(), image.size()))
		return 0;
	Process p{};
	symb_cfi_unwind(r, 0x10f0, &kAdapter, &p);
	symb_reader_destroy(r);
	return 0;
}
