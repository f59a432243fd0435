/*
 * Makes Mach-O fixtures with the external llvm-14 tools and reads their headers back.
 * macho_compile and macho_link shell out through compile and run, and objdump_headers parses
 * llvm-objdump text into segment and section records in the order they appear.
 */
#include "macho_fixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = std::filesystem;

namespace vxi::test {

bool have_macho_tools()
{
	for (const char *tool : {"clang-14", "ld64.lld-14", "llvm-objdump-14", "llvm-nm-14", "llvm-lipo-14"})
		if (!have_tool(tool))
			return false;
	return true;
}

fs::path macho_compile(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &arch, const std::string &flags)
{
	fs::path out = dir / (name + ".o");
	// The arch-apple-macos11 triple makes clang emit a Mach-O object for that architecture, and -c
	// stops before linking.
	compile("clang-14", source, "-target " + arch + "-apple-macos11 -c " + flags, out);
	return out;
}

fs::path macho_link(const TempDir &dir, const std::string &name, const std::vector<fs::path> &objects,
    const std::string &arch, const std::string &extra)
{
	fs::path out = dir / name;
	std::string command = "ld64.lld-14 -arch " + arch + " -platform_version macos 11.0 11.0 " + extra;
	// Without -dylib the output is an executable, so _start is named as its entry point.
	if (extra.find("-dylib") == std::string::npos)
		command += " -e _start";
	for (const fs::path &o : objects)
		command += " " + quote(o.string());
	auto r = run(command + " -o " + quote(out.string()));
	// A failed link is recorded without stopping the test, and the path is returned either way.
	EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
	return out;
}

namespace {

std::string field(const std::string &line, const std::string &key)
{
	std::istringstream in(line);
	std::string k, v;
	in >> k >> v;
	// Only the first two words count. "vmaddr 0x100000000" under the key vmaddr gives
	// "0x100000000", and the key size never matches a vmsize line.
	return k == key ? v : std::string();
}

uint64_t number(const std::string &text)
{
	// Base 0 reads 0x-prefixed text as hex and plain digits as decimal; non-numeric text makes
	// stoull throw.
	return text.empty() ? 0 : std::stoull(text, nullptr, 0);
}

} // namespace

MachoHeadersSeen objdump_headers(const fs::path &file)
{
	MachoHeadersSeen seen;
	auto r = run("llvm-objdump-14 --macho --private-headers " + quote(file.string()));
	EXPECT_EQ(r.status, 0) << r.err;
	std::istringstream in(r.out);
	std::string line;
	enum { none, segment, section } in_record = none;
	while (std::getline(in, line)) {
		if (line.find("cmd LC_SEGMENT_64") != std::string::npos) {
			seen.segments.emplace_back();
			in_record = segment;
		} else if (line == "Section") {
			seen.sections.emplace_back();
			in_record = section;
		} else if (line.rfind("Load command", 0) == 0) {
			in_record = none;
		} else if (in_record == segment) {
			MachoSegmentSeen &s = seen.segments.back();
			if (auto v = field(line, "segname"); !v.empty()) s.segname = v;
			if (auto v = field(line, "vmaddr"); !v.empty()) s.vmaddr = number(v);
			if (auto v = field(line, "vmsize"); !v.empty()) s.vmsize = number(v);
			if (auto v = field(line, "fileoff"); !v.empty()) s.fileoff = number(v);
			if (auto v = field(line, "filesize"); !v.empty()) s.filesize = number(v);
			if (auto v = field(line, "initprot"); !v.empty()) s.initprot = v;
		} else if (in_record == section) {
			MachoSectionSeen &s = seen.sections.back();
			if (auto v = field(line, "sectname"); !v.empty()) s.sectname = v;
			if (auto v = field(line, "segname"); !v.empty()) s.segname = v;
			if (auto v = field(line, "addr"); !v.empty()) s.addr = number(v);
			if (auto v = field(line, "size"); !v.empty()) s.size = number(v);
			if (auto v = field(line, "offset"); !v.empty()) s.offset = number(v);
		}
	}
	return seen;
}

} // namespace vxi::test
