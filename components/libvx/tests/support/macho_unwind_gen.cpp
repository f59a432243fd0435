/*
 * Generates compact unwind test input in two ways. compact_unwind_assembly writes assembler text
 * with one __LD,__compact_unwind entry per generated function. UnwindInfo::build writes the index
 * and pages directly, and page_offset gives each page's byte offset so that tests can patch it.
 */
#include "macho_unwind_gen.h"

#include <algorithm>
#include <sstream>

#include "byte_writer.h"

namespace vxi::test {

std::string compact_unwind_assembly(const std::string &arch, const std::vector<AsmFunction> &functions)
{
	bool arm = arch == "arm64";
	const char *filler = arm ? "nop" : "nop";
	const char *ret = arm ? "ret" : "retq";
	std::ostringstream s;
	s << "\t.section __TEXT,__text,regular,pure_instructions\n";
	for (size_t i = 0; i < functions.size(); i++) {
		s << "\t.globl _f" << i << "\n";
		if (arm)
			s << "\t.p2align 2\n";
		s << "_f" << i << ":\n";
		for (uint32_t k = 1; k < functions[i].instructions; k++)
			s << "\t" << filler << "\n";
		s << "\t" << ret << "\n";
	}
	s << "\t.globl _start\n_start:\n\t" << ret << "\n";
	s << "\t.section __LD,__compact_unwind,regular,debug\n";
	for (size_t i = 0; i < functions.size(); i++) {
		// Each entry's length is in bytes. An arm64 instruction is 4 bytes, while the x86_64 nop
		// and retq are 1 byte each, so there the instruction count serves directly.
		uint32_t length = arm ? 4 * functions[i].instructions : functions[i].instructions;
		s << "\t.p2align 3\n\t.quad _f" << i << "\n\t.long " << length << "\n\t.long " << functions[i].encoding
		  << "\n\t.quad 0\n\t.quad 0\n";
	}
	s << ".subsections_via_symbols\n";
	return s.str();
}

uint64_t UnwindInfo::page_offset(size_t page) const
{
	uint64_t at = index_offset() + 12 * (pages.size() + 1);
	for (size_t i = 0; i < page; i++) {
		const UnwindPage &p = pages[i];
		// The pages follow an index of pages.size()+1 entries of 12 bytes each. A regular page
		// takes 8 bytes plus 8 per entry, and a compressed one 12 plus 4 per entry plus 4 per
		// reserved slot. With two pages and a regular first page of 3 entries, the second page
		// starts at index_offset()+36+32.
		at += p.compressed ? 12 + 4 * p.entries.size() + 4 * p.entries.size() : 8 + 8 * p.entries.size();
	}
	return at;
}

Bytes UnwindInfo::build() const
{
	ByteWriter<Bytes> w;
	w.u32(version).u32(kHeaderSize).u32(common.size()).u32(0).u32(0).u32(index_offset()).u32(pages.size() + 1);
	for (uint32_t e : common)
		w.u32(e);
	for (size_t i = 0; i < pages.size(); i++)
		w.u32(pages[i].entries.empty() ? end : pages[i].entries.front().func_offset).u32(page_offset(i)).u32(0);
	// The final index entry carries end with no page, closing the range of the last page.
	w.u32(end).u32(0).u32(0);
	for (const UnwindPage &p : pages) {
		if (!p.compressed) {
			w.u32(2).u16(8).u16(p.entries.size());
			for (const UnwindEntry &e : p.entries)
				w.u32(e.func_offset).u32(e.encoding);
			continue;
		}
		// Room for one page encoding per entry, whether used or not.
		uint32_t base = p.entries.empty() ? 0 : p.entries.front().func_offset;
		std::vector<uint32_t> own;
		w.u32(3).u16(12).u16(p.entries.size()).u16(12 + 4 * p.entries.size());
		size_t count_at = w.size();
		w.u16(0);
		for (const UnwindEntry &e : p.entries) {
			auto c = std::find(common.begin(), common.end(), e.encoding);
			uint32_t index;
			if (c != common.end()) {
				index = static_cast<uint32_t>(c - common.begin());
			} else {
				auto o = std::find(own.begin(), own.end(), e.encoding);
				if (o == own.end())
					o = own.insert(own.end(), e.encoding);
				index = static_cast<uint32_t>(common.size() + (o - own.begin()));
			}
			// Common encodings take the low indices and the page's own encodings follow. With
			// common {A, B} and entries B, C, C, D, the indices are 1, 2, 2, 3, each sitting above
			// a 24-bit offset from the page's first function.
			w.u32((index << 24) | (e.func_offset - base));
		}
		// The own count is known only after the entries, so it is patched into the 16-bit slot
		// left earlier, low byte first.
		w.b[count_at] = static_cast<uint8_t>(own.size());
		w.b[count_at + 1] = static_cast<uint8_t>(own.size() >> 8);
		for (size_t k = 0; k < p.entries.size(); k++)
			w.u32(k < own.size() ? own[k] : 0);
	}
	return w.b;
}

} // namespace vxi::test
