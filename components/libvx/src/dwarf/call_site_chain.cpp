// The chain of tail calls between a caller's call site and the function
// running in its callee frame: a depth-first search over tail-call sites,
// bounded by the process's tailcall_limit, cut at revisited sites, and
// given up after a fixed number of pushes over the whole search.
#include <algorithm>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "vx/bf.h"
#include "vx/dwarf_frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/vx.h"

using namespace vxi::dwarf;

namespace {

constexpr const char *kFn = "vx_dwarf_cs_tailcall_chain";
constexpr uint64_t kNoAranges = 2;
// Call sites one search may push. The paths through a graph of tail calls
// grow exponentially with their length; a search within the default chain
// limit over a dense graph (30 layers of 4 functions, each tail-calling
// the whole next layer) pushes some 87,000.
constexpr uint32_t kPushBudget = 100000;

unsigned long long pc_of(const vx_dwarf_call_site *cs)
{
	return static_cast<unsigned long long>(cs->key.ret_pc);
}

// The candidate chains found so far, trimmed to what they all share.
struct Chain {
	std::vector<vx_dwarf_call_site *> chain;
	uint32_t callers = 0, callees = 0;
	bool ambiguous = false;
	uint32_t position = 0;
	bool seen = false;

	void merge(const std::vector<vx_dwarf_call_site *> &candidate)
	{
		uint32_t n = static_cast<uint32_t>(candidate.size());
		if (!seen) {
			seen = true;
			chain = candidate;
			callers = callees = n;
			vx_log_debug_in(kFn, "Created new chain");
			return;
		}
		vx_log_debug_in(kFn, "Match chain:");
		for (const vx_dwarf_call_site *cs : candidate)
			vx_log_debug_in(kFn, "Match %#llx", pc_of(cs));
		uint32_t prefix = 0, limit = std::min({callers, n, static_cast<uint32_t>(chain.size())});
		while (prefix < limit && chain[prefix] == candidate[prefix])
			prefix++;
		uint32_t suffix = 0;
		limit = std::min({callees, n, static_cast<uint32_t>(chain.size())});
		while (suffix < limit && chain[chain.size() - 1 - suffix] == candidate[n - 1 - suffix])
			suffix++;
		bool lowered = prefix < callers || suffix < callees;
		callers = prefix;
		callees = suffix;
		vx_log_debug_in(kFn, "Updated chain lengths to %u callers and %u callees", callers, callees);
		if (lowered) {
			ambiguous = true;
			position = callers;
		}
	}
};

struct Search {
	vx_process *process;
	vx_dwarf_call_site *start;
	vx_dwarf_die *target; // F, the function of the callee frame
	uint32_t limit;
	std::vector<vx_dwarf_call_site *> stack;
	std::unordered_set<vx_dwarf_call_site *> visited;
	Chain result;
	bool direct = false;
	uint32_t pushes = 0;
	bool exhausted = false; // the budget ran out: nothing found counts

	// The call sites to explore below a record, or null.
	vx_dwarf_call_site *candidates(vx_dwarf_call_site *cs)
	{
		vx_log_debug_in(kFn, "Processing call site %#llx", pc_of(cs));
		vx_dwarf_die *t = vx_dwarf_cs_target(cs, process);
		if (t == nullptr || t->tag != TAG_subprogram) {
			vx_log_debug_in(kFn, "Call site %#llx has invalid target", pc_of(cs));
			return nullptr;
		}
		vx_log_debug_in(kFn, "Call site %#llx has target %#llx / %s", pc_of(cs),
		    static_cast<unsigned long long>(t->offset), vx_dwarf_die_name(t) ? vx_dwarf_die_name(t) : "(null)");
		if (t == target) {
			if (cs == start) {
				vx_log_debug_in(kFn, "Found direct call from %#llx to %#llx", pc_of(cs),
				    static_cast<unsigned long long>(t->offset));
				direct = true;
			} else {
				vx_log_debug_in(kFn, "Found call chain from %#llx to %#llx", pc_of(start),
				    static_cast<unsigned long long>(t->offset));
				result.merge(stack);
				return nullptr;
			}
		}
		if (t->cs.first == nullptr)
			vx_log_debug_in(kFn, "Function %s has no call sites", vx_dwarf_die_name(t) ? vx_dwarf_die_name(t) : "(null)");
		return t->cs.first;
	}

	// Walks the candidate list from c; false when nothing can be pushed.
	// pushed receives the record pushed.
	bool choose(vx_dwarf_call_site *c, vx_dwarf_call_site *&pushed)
	{
		if (limit != 0 && stack.size() >= limit) {
			vx_log_debug_in(kFn, "Reached chain length limit.  Skipping child calls.");
			return false;
		}
		for (; c != nullptr; c = c->fn_linkage) {
			if (!(c->flags & VX_DWARF_CS_TAIL_CALL)) {
				vx_log_debug_in(kFn, "Skipping non-tail-call call site %#llx", pc_of(c));
				continue;
			}
			if (visited.count(c) != 0) {
				vx_log_debug_in(kFn, "Ignoring duplicate call site %#llx", pc_of(c));
				return false;
			}
			if (pushes == kPushBudget) {
				exhausted = true;
				return false;
			}
			pushes++;
			stack.push_back(c);
			visited.insert(c);
			vx_log_debug_in(kFn, "Pushed call site %#llx", pc_of(c));
			pushed = c;
			return true;
		}
		return false;
	}

	void run()
	{
		vx_dwarf_call_site *next = candidates(start);
		for (;;) {
			vx_dwarf_call_site *pushed = nullptr;
			if (choose(next, pushed)) {
				next = candidates(pushed);
				continue;
			}
			// Backtrack: the next candidate after the popped record.
			bool resumed = false;
			while (!stack.empty() && !resumed && !exhausted) {
				vx_dwarf_call_site *top = stack.back();
				stack.pop_back();
				visited.erase(top);
				if (choose(top->fn_linkage, pushed)) {
					next = candidates(pushed);
					resumed = true;
				}
			}
			if (!resumed)
				return;
		}
	}
};

bool build(const Chain &r, std::vector<vx_dwarf_call_site *> &out)
{
	uint32_t length = static_cast<uint32_t>(r.chain.size());
	if (r.callees == length) {
		if (r.callers != length)
			vx_log_warning_in(kFn, "Caller and callee chains in inconsistent state");
		out = r.chain;
		return true;
	}
	if (r.callees < length) {
		if (r.callers >= length - r.callees) {
			vx_log_warning_in(kFn, "Total caller and callee chains exceed overall chain length");
			return false;
		}
		out.assign(r.chain.begin(), r.chain.begin() + r.callers);
		out.insert(out.end(), r.chain.end() - r.callees, r.chain.end());
		return true;
	}
	vx_log_warning_in(kFn, "Callee chain length exceeded overall chain length");
	return false;
}

} // namespace

bool vx_dwarf_cs_tailcall_chain(struct vx_process *process, uint64_t ret_pc, uint64_t callee_pc,
    struct vx_dwarf_call_site ***chain, uint32_t *count, bool *ambiguous, uint32_t *position)
{
	*chain = nullptr;
	*count = 0;
	*ambiguous = false;
	*position = 0;
	vx_dwarf_call_site *start = vx_dwarf_cs_lookup(process, ret_pc);
	if (start == nullptr)
		return false;
	vx_log_debug("Searching for call chain between %#llx and %#llx", static_cast<unsigned long long>(ret_pc),
	    static_cast<unsigned long long>(callee_pc));
	vx_bf *bf = vx_process_backing_file(process, callee_pc);
	if (bf == nullptr) {
		vx_log_debug("Failed to find backing file for callee address %#llx", static_cast<unsigned long long>(callee_pc));
		return false;
	}
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_debug("Failed to find debug information for file %s", bf->path);
		return false;
	}
	uint32_t flags = (vx_global_config.flags & kNoAranges) ? 0u : uint32_t{VX_DWARF_FRAME_ARANGES};
	vx_dwarf_die *target = nullptr;
	if (!vx_dwarf_frame_die(dwarf, callee_pc, flags, nullptr, &target, process) || target == nullptr) {
		vx_log_debug("PC %#llx does not match any function", static_cast<unsigned long long>(callee_pc));
		return false;
	}
	vx_log_debug("Target DIE is %#llx", static_cast<unsigned long long>(target->offset));
	Search s{process, start, target, process->options.tailcall_limit, {}, {}, {}, false};
	s.stack.reserve(16);
	s.run();
	vx_log_debug("Tail-call search pushed %u call sites", s.pushes);
	// A search cut short may have missed chains that would have made the
	// ones it found ambiguous: it answers nothing.
	if (s.exhausted) {
		vx_log_debug("Tail-call search gave up at its budget of %u call sites", kPushBudget);
		return false;
	}
	// A direct call from the caller's site inserts nothing, whatever
	// chains were found besides it.
	if (s.direct) {
		*ambiguous = true;
		return true;
	}
	if (!s.result.seen) {
		vx_log_debug("No call chain found");
		return false;
	}
	vx_log_debug("Found chain with %u callers and %u callees", s.result.callers, s.result.callees);
	std::vector<vx_dwarf_call_site *> out;
	if (!build(s.result, out)) {
		vx_log_debug("Failed to build result chain");
		return false;
	}
	if (!out.empty()) {
		*chain = static_cast<vx_dwarf_call_site **>(malloc(out.size() * sizeof(vx_dwarf_call_site *)));
		if (*chain == nullptr) {
			vx_log_debug("Failed to build result chain");
			return false;
		}
		std::copy(out.begin(), out.end(), *chain);
	}
	*count = static_cast<uint32_t>(out.size());
	*ambiguous = s.result.ambiguous;
	*position = s.result.position;
	return true;
}
