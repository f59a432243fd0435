/*
 * Runs gdb in batch mode over a program and core, then parses its text output. gdb_frames asks
 * every thread for `info frame` on every frame and keeps the thread, the frame address and the pc
 * from the lines it recognizes.
 */
#include "frame_oracle.h"

#include <regex>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "fixture.h"

namespace fs = std::filesystem;

namespace vxi::test {

std::string gdb_batch(const fs::path &program, const fs::path &core, const std::vector<std::string> &commands)
{
	std::string words = "-ex 'set width 0' -ex 'set pagination off'";
	for (const std::string &c : commands)
		words += " -ex " + quote(c);
	return gdb(program, core, words);
}

std::map<pid_t, std::vector<GdbFrame>> gdb_frames(const fs::path &program, const fs::path &core)
{
	std::string out = gdb_batch(program, core, {"thread apply all frame apply all -q info frame"});
	// Thread headers name the LWP in one of two forms, so the id comes from group 1 or group 2.
	static const std::regex thread(R"(^Thread \d+ \((?:Thread 0x[0-9a-f]+ \(LWP (\d+)\)|LWP (\d+))\).*)");
	static const std::regex level(R"(^Stack level \d+, frame at (0x[0-9a-f]+):.*)");
	static const std::regex rip(R"(^ rip = (0x[0-9a-f]+)(?: in ([^ ;]+))?.*)");
	std::map<pid_t, std::vector<GdbFrame>> frames;
	std::vector<GdbFrame> *current = nullptr;
	for (const std::string &line : lines_of(out)) {
		std::smatch m;
		if (std::regex_match(line, m, thread)) {
			current = &frames[std::stoi(m[1].matched ? m[1].str() : m[2].str())];
		} else if (current != nullptr && std::regex_match(line, m, level)) {
			// A new frame starts with its CFA from "frame at"; its pc and function come from the
			// rip line that follows.
			current->push_back({0, std::stoull(m[1].str(), nullptr, 16), {}});
		} else if (current != nullptr && !current->empty() && std::regex_match(line, m, rip)) {
			current->back().pc = std::stoull(m[1].str(), nullptr, 16);
			// The function stays empty when the rip line has no "in" part.
			current->back().function = m[2].str();
		}
	}
	return frames;
}

} // namespace vxi::test
