// Real Mach-O fixtures made at test time with clang-14 and ld64.lld-14,
// and the llvm tools' view of them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace vxi::test {

// True when clang-14, ld64.lld-14 and the llvm-14 tools are present.
bool have_macho_tools();

// Compiles C source for arch ("x86_64" or "arm64") into dir/name.o.
std::filesystem::path macho_compile(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &arch, const std::string &flags = "-O1");
// Links objects into dir/name with ld64.lld-14 (no system libraries: the
// program's own entry point "_start", or -dylib in extra).
std::filesystem::path macho_link(const TempDir &dir, const std::string &name,
    const std::vector<std::filesystem::path> &objects, const std::string &arch, const std::string &extra = "");

// One section as llvm-objdump-14 --macho --private-headers lists it.
struct MachoSectionSeen {
	std::string sectname;
	std::string segname;
	uint64_t addr = 0;
	uint64_t size = 0;
	uint64_t offset = 0;
};
// One LC_SEGMENT_64 as llvm-objdump lists it.
struct MachoSegmentSeen {
	std::string segname;
	uint64_t vmaddr = 0;
	uint64_t vmsize = 0;
	uint64_t fileoff = 0;
	uint64_t filesize = 0;
	std::string initprot; // "r-x" and the like
};
struct MachoHeadersSeen {
	std::vector<MachoSegmentSeen> segments;
	std::vector<MachoSectionSeen> sections;
};
MachoHeadersSeen objdump_headers(const std::filesystem::path &file);

} // namespace vxi::test
