// Real ELF fixtures made at test time (programs, objects, cores) and the
// small glue the ELF tests share: library start-up, RAII file handles,
// captured log lines, oracle output parsing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "fixture.h"
#include "vx/bf.h"

namespace vxi::test {

// Starts the library once, with logging off.
void init_library();

struct BfCloser {
	void operator()(vx_bf *bf) const
	{
		if (bf != nullptr)
			vx_bf_close(bf);
	}
};
using BfPtr = std::unique_ptr<vx_bf, BfCloser>;

BfPtr open_bf(const std::filesystem::path &path, uint32_t flags = 0);
// Writes the image under dir and opens it.
BfPtr open_image(const TempDir &dir, const Bytes &image, const std::string &name = "image");

// Collects the library's log lines while alive (all levels by default).
class LogCapture {
public:
	explicit LogCapture(uint32_t mask = 7);
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;
	static const std::string &text();
	static bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }

private:
	uint32_t saved_mask_;
	void *saved_log_;
};

// A C program that sleeps in main until killed (a target for gcore) and
// otherwise has a function and a global to find.
extern const char *const kSleeperSource;

// Compiles kSleeperSource with gcc and flags into dir/name.
std::filesystem::path make_program(const TempDir &dir, const std::string &name, const std::string &flags);
// A core of a running program written by gdb's gcore, or nullopt with the
// reason in *why.
std::optional<std::filesystem::path> make_gcore(const TempDir &dir, const std::filesystem::path &program,
    std::string *why);
// A core the kernel writes when a program dies of SIGSEGV, or nullopt with
// the reason in *why.
std::optional<std::filesystem::path> make_kernel_core(const TempDir &dir, std::string *why);

struct NoteSeen {
	uint64_t type;
	std::string name; // "" when the iterator gave a null name
	size_t size;
	bool operator==(const NoteSeen &) const = default;
};
std::vector<NoteSeen> notes_of(vx_bf *bf, vx_bf_iterator_result *end = nullptr);

// The bytes of a named section as the adapter serves them.
std::optional<Bytes> section_data(vx_bf *bf, const char *name, vx_bf_section_chdr *chdr = nullptr);

// Splits text into lines.
std::vector<std::string> lines_of(const std::string &text);

// A file's GNU build id in hex as readelf shows it; "" without one.
std::string readelf_build_id(const std::filesystem::path &file);

} // namespace vxi::test
