/*
 * Fakes a process for the stack-CFI tests. Each adapter callback casts its closure to a
 * FakeProcess, reads callee registers and memory from its maps, and records what the unwinder
 * writes in caller and defaulted. Register indexes follow the order of names(), and the pseudo
 * indexes for the stack pointer, program counter and frame pointer map to rsp, rip and rbp. Memory
 * reads try the memory map first, then read_memory when it is set.
 */
#include "cfi_fake.h"

#include <cstring>

namespace symb::test {

const std::vector<std::string> &FakeProcess::names()
{
	static const std::vector<std::string> n{"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8", "r9",
	    "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
	return n;
}

int FakeProcess::index_of(const std::string &name)
{
	// Linear search; -1 for a name not in the list.
	for (size_t i = 0; i < names().size(); i++)
		if (names()[i] == name)
			return static_cast<int>(i);
	return -1;
}

namespace {

FakeProcess &of(void *c)
{
	return *static_cast<FakeProcess *>(c);
}

// The pseudo indexes stand for the stack pointer and the program counter.
int real(int index)
{
	// 7, 16 and 6 are the positions of rsp, rip and rbp in names().
	if (index == SYMB_CFI_REG_SP)
		return 7;
	if (index == SYMB_CFI_REG_IP)
		return 16;
	if (index == SYMB_CFI_REG_FP)
		return 6;
	return index;
}

} // namespace

const symb_cfi_unwind_adapter FakeProcess::adapter = {
    .num_regs = [](void *) { return static_cast<int>(names().size()); },
    .reg_name_to_index =
        [](void *, const char *name, size_t length) {
	        std::string n(name, length);
	        // A leading '$' is dropped, so "$rsp" and "rsp" both give 7.
	        if (!n.empty() && n[0] == '$')
		        n.erase(0, 1);
	        return index_of(n);
        },
    .cfa_reg_index = [](void *) { return static_cast<int>(SYMB_CFI_REG_SP); },
    .ra_reg_index = [](void *) { return static_cast<int>(SYMB_CFI_REG_IP); },
    .read_callee_reg =
        [](void *c, int index, uint64_t *value) {
	        auto it = of(c).callee.find(real(index));
	        if (it == of(c).callee.end())
		        return false;
	        *value = it->second;
	        return true;
        },
    .read_process_mem =
        [](void *c, uint64_t address, uint64_t *value) {
	        auto it = of(c).memory.find(address);
	        if (it != of(c).memory.end()) {
		        *value = it->second;
		        return true;
	        }
	        if (of(c).read_memory == nullptr)
		        return false;
	        auto v = of(c).read_memory(of(c).memory_closure, address);
	        if (v)
		        *value = *v;
	        return v.has_value();
        },
    .write_caller_reg =
        [](void *c, int index, uint64_t value) {
	        int r = real(index);
	        // Indexes outside the register list are refused.
	        if (r < 0 || r >= static_cast<int>(names().size()))
		        return false;
	        of(c).caller[r] = value;
	        return true;
        },
    .write_caller_reg_default = [](void *c, int index) { of(c).defaulted.insert(index); },
};

} // namespace symb::test
