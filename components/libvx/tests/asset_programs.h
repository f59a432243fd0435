// Programs and libraries the asset-cache tests build: an executable that
// only declares types and globals its libraries define, in C and C++.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "vx/asset_file.h"
#include "vx/bf.h"
#include "vx/dwarf.h"

namespace vxi::test::asset {

namespace fs = std::filesystem;

inline const char *const kOpaqueHeader = R"(
struct opaque;
struct opaque *opaque_make(int v);
int opaque_value(struct opaque *o);
extern int lib_counter;
extern __thread int lib_tls;
struct shared_pair { int a; long b; };
extern struct shared_pair lib_pair;
)";

// Compiled first into the library, so its function-local type comes before
// the global definition of the same name.
inline const char *const kLibLocal = R"(
int lib_local(void) { struct opaque { char only; } o = {1}; return o.only; }
)";

inline const char *const kLibSource = R"(
#include <stdlib.h>
#include "opaque.h"
struct opaque { int value; double weight; char name[8]; };
int lib_counter = 5;
__thread int lib_tls = 9;
static int lib_hidden = 4;
struct shared_pair lib_pair = {1, 2};
struct opaque *opaque_make(int v) { struct opaque *o = calloc(1, sizeof *o); o->value = v + lib_hidden; return o; }
int opaque_value(struct opaque *o) { return o->value; }
)";

inline const char *const kCxxHeader = R"(
namespace ns { struct A { struct B; static int shared; }; struct Other; }
ns::A::B *make_b();
int b_sum(ns::A::B *b);
extern int plus_global;
struct shared_cxx { int a; long b; };
extern shared_cxx plus_pair;
)";

inline const char *const kCxxLibSource = R"(
#include "ns.h"
namespace ns { struct A::B { int x; long y; }; int A::shared = 11; namespace { struct B { char z; }; } }
int plus_global = 3;
shared_cxx plus_pair = {1, 2};
thread_local int plus_tls = 2;
ns::A::B *make_b() { return new ns::A::B{1, 2}; }
int b_sum(ns::A::B *b) { return b->x + (int)b->y; }
)";

inline const char *const kMainSource = R"(
#include "opaque.h"
struct opaque *main_ptr;
int main_global = 1;
__thread int main_tls = 2;
int main(void) { main_ptr = opaque_make(lib_counter + lib_tls); return opaque_value(main_ptr) + main_global + main_tls + lib_pair.a; }
)";

inline const char *const kCxxMainSource = R"(
#include "ns.h"
ns::A::B *main_b;
namespace ns { int in_ns = 4; }
int main() { main_b = make_b(); return b_sum(main_b) + plus_global + ns::in_ns + ns::A::shared + plus_pair.a; }
)";

struct Programs {
	fs::path exe, lib, cxx_exe, cxx_lib;
};

// Builds both pairs into dir with the given debug flags (e.g. "-gdwarf-4").
// The sources are named asset_*, so the pattern "asset_" selects their
// units and no system library's.
inline bool build_programs(const fs::path &dir, const std::string &debug, Programs &out)
{
	write_file(dir / "opaque.h", std::string(kOpaqueHeader));
	write_file(dir / "ns.h", std::string(kCxxHeader));
	write_file(dir / "asset_local.c", std::string("#include \"opaque.h\"\n") + kLibLocal);
	write_file(dir / "asset_lib.c", std::string(kLibSource));
	write_file(dir / "asset_main.c", std::string(kMainSource));
	write_file(dir / "asset_nslib.cc", std::string(kCxxLibSource));
	write_file(dir / "asset_main.cc", std::string(kCxxMainSource));
	std::string d = quote(dir.string());
	std::string cmd = "cd " + d + " && gcc " + debug + " -O0 -shared -fPIC asset_local.c asset_lib.c -o libopq.so" +
	    " && gcc " + debug + " -O0 asset_main.c -L. -lopq -Wl,-rpath,'$ORIGIN' -o main" + " && g++ " + debug +
	    " -O0 -shared -fPIC asset_nslib.cc -o libns.so" + " && g++ " + debug +
	    " -O0 asset_main.cc -L. -lns -Wl,-rpath,'$ORIGIN' -o mainxx";
	RunResult r = run(cmd);
	if (r.status != 0)
		return false;
	out = {dir / "main", dir / "libopq.so", dir / "mainxx", dir / "libns.so"};
	return true;
}

// The first DIE of the given tag and name in any unit of the file's DWARF
// (units stay loaded); declaration selects declarations or definitions.
inline vx_dwarf_die *find_die(vx_dwarf *dwarf, uint64_t tag, const std::string &name, bool declaration)
{
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		std::vector<vx_dwarf_die *> stack;
		for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
			stack.push_back(d);
		while (!stack.empty()) {
			vx_dwarf_die *die = stack.back();
			stack.pop_back();
			const char *n = vx_dwarf_die_name(die);
			bool decl = vx_dwarf_die_attr_get(die, 0x3c, nullptr, nullptr);
			if (die->tag == tag && n != nullptr && name == n && decl == declaration)
				return die;
			for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
				stack.push_back(c);
		}
	}
	return nullptr;
}

inline std::vector<std::string> member_names(vx_dwarf_die *die)
{
	std::vector<std::string> out;
	for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
		if (c->tag == 0x0d && vx_dwarf_die_name(c) != nullptr)
			out.emplace_back(vx_dwarf_die_name(c));
	return out;
}

// Member names in gdb's ptype of a type, in order.
inline std::vector<std::string> gdb_members(const fs::path &file, const std::string &type)
{
	RunResult r = run("gdb -nx -batch -ex " + quote("ptype " + type) + " " + quote(file.string()) + " 2>/dev/null");
	std::vector<std::string> out;
	size_t at = 0;
	while ((at = r.out.find(";\n", at)) != std::string::npos) {
		size_t start = r.out.rfind('\n', at);
		std::string line = r.out.substr(start + 1, at - start - 1);
		size_t end = line.find('[') != std::string::npos ? line.find('[') : line.size();
		size_t name = line.find_last_of(" *", end - 1);
		out.push_back(line.substr(name + 1, end - name - 1));
		at += 2;
	}
	return out;
}

} // namespace vxi::test::asset

namespace vxi::test::asset {

// Writes the sections into a new asset file at path for the object; false
// when any step fails.
inline bool write_asset(vx_bf *bf, const fs::path &path, std::vector<vx_asset_section_context> sections)
{
	vx_asset_key key;
	if (!vx_asset_key_init(&key))
		return false;
	vx_asset_key_bf_set(&key, bf);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	vx_asset_file file;
	bool ok = vx_asset_file_prepare(&file, VX_ASSET_MODE_READ_WRITE) && vx_asset_file_open(&file, &key, path.c_str());
	for (vx_asset_section_context &c : sections)
		ok = ok && vx_asset_file_section_add(&file, &c);
	ok = ok && vx_asset_file_write(&file);
	vx_asset_file_release(&file);
	vx_asset_key_destroy(&key);
	return ok;
}

// The bytes of the first section of that code in an asset file.
inline std::vector<uint8_t> section_bytes(const fs::path &path, uint32_t code)
{
	std::vector<uint8_t> file = read_file(path);
	size_t at = VX_ASSET_HEADER_SIZE;
	while (at + VX_ASSET_SECTION_HEADER_SIZE <= file.size()) {
		uint32_t c;
		uint64_t length;
		memcpy(&c, &file[at], 4);
		memcpy(&length, &file[at + 8], 8);
		at += VX_ASSET_SECTION_HEADER_SIZE;
		if (c == code)
			return std::vector<uint8_t>(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
		at += length;
	}
	return {};
}

} // namespace vxi::test::asset
