// The SYMB binary-file adapter: a SYMB file made from a real program opens
// through vx_bf_open with its symbols and source lines; other formats pass
// on to their own adapters; short and corrupt SYMB files are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "elf_fixtures.h"
#include "symb_builder.h"
#include "symb_core.h"
#include "symb_image.h"
#include "vx/dwarf_lvm.h"
#include "vx/frame.h"
#include "vx/vx_unwind.h"

namespace {

using namespace symb::test;
using vxi::test::BfPtr;
using vxi::test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Fixture {
	TempDir dir;
	std::filesystem::path elf, symb;
	Module module;
};

Fixture &fixture()
{
	// Made once per test program; the directory goes when it exits.
	static Fixture f;
	static bool made = [] {
		f.elf = f.dir / "prog";
		EXPECT_TRUE(vxi::test::compile("gcc", kInlineProgram, "-O2 -g", f.elf));
		f.module = module_from_elf(f.elf);
		f.symb = f.dir / "prog.symb";
		vxi::test::write_file(f.symb, write_symb(f.module));
		return true;
	}();
	(void)made;
	return f;
}

TEST(SymbAdapter, OpensWithSymbolsAndArch)
{
	vxi::test::init_library();
	BfPtr bf = vxi::test::open_bf(fixture().symb);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->adapter->format, VX_BF_FORMAT_SYMB);
	EXPECT_EQ(bf->arch_type, VX_ARCH_T_X86_64);
	EXPECT_EQ(bf->type, VX_BF_TYPE_OTHER);
	ASSERT_TRUE(vx_bf_symtab(bf.get()));
	for (const Function &f : fixture().module.functions) {
		vx_bf_symbol *s = vx_bf_symbol_name_get(bf.get(), f.name.c_str());
		ASSERT_NE(s, nullptr) << f.name;
		EXPECT_EQ(s->address, f.address);
		EXPECT_EQ(s->size, f.size);
	}
	for (const Public &p : fixture().module.publics)
		EXPECT_NE(vx_bf_symbol_name_get(bf.get(), p.name.c_str()), nullptr) << p.name;
	// No sections, segments, notes or maps in a symbol file.
	vx_bf_note_iterator it{};
	EXPECT_FALSE(vx_bf_note_iterator_init(&it, bf.get()));
	EXPECT_EQ(vx_bf_get_text_section(bf.get()), nullptr);
	EXPECT_EQ(vx_bf_get_interp_path(bf.get()), nullptr);
}

// Lines at a load bias, against addr2line on the ELF; the file name again
// through the "index + 1" the line resolution records.
TEST(SymbAdapter, ResolvesLinesAtTheLoadBias)
{
	vxi::test::init_library();
	BfPtr bf = vxi::test::open_bf(fixture().symb);
	ASSERT_NE(bf, nullptr);
	const uint64_t load = 0x7f0000000000;
	bf->map = load;
	size_t checked = 0;
	for (const Function &f : fixture().module.functions) {
		if (f.lines.empty())
			continue;
		for (const Line &l : f.lines) {
			uint64_t pc = load + l.address + l.size / 2;
			vx_line line{};
			ASSERT_TRUE(bf->adapter->resolve_line(bf.get(), pc, &line, 0)) << std::hex << pc;
			EXPECT_EQ(line.address, load + l.address);
			EXPECT_EQ(line.line, static_cast<uint64_t>(l.line));
			ASSERT_NE(line.path, nullptr);
			EXPECT_EQ(line.path, fixture().module.files.at(l.file));
			EXPECT_STREQ(bf->adapter->resolve_filename(bf.get(), &line, l.file + 1), line.path);
			if (checked++ % 8 == 0) { // a sample against the tool itself
				char hex[32];
				snprintf(hex, sizeof(hex), "%#x", l.address + l.size / 2);
				std::string oracle =
				    vxi::test::run("addr2line -e " + vxi::test::quote(fixture().elf.string()) + " " + hex).out;
				EXPECT_NE(oracle.find(":" + std::to_string(l.line) + "\n"), std::string::npos) << oracle;
			}
		}
	}
	EXPECT_GT(checked, 20u);
	vx_line line{};
	EXPECT_FALSE(bf->adapter->resolve_line(bf.get(), 0x10, &line, 0)); // below the module
	vxi::test::LogCapture log;
	EXPECT_EQ(bf->adapter->resolve_filename(bf.get(), &line, 1000), nullptr);
	EXPECT_TRUE(log.contains("unable to find file id 999 in symb file"));
}

// Inline frames at addresses inside inlined code: the chain of names
// addr2line -i gives, innermost first, each frame recording the call
// position of the next deeper one.
TEST(SymbAdapter, InlineFramesFollowTheInlineRecords)
{
	vxi::test::init_library();
	BfPtr bf = vxi::test::open_bf(fixture().symb);
	ASSERT_NE(bf, nullptr);
	const uint64_t load = 0x7f0000000000;
	bf->map = load;
	vx_frame plain{};
	EXPECT_TRUE(bf->adapter->resolve_frame(bf.get(), &plain, 0)) << "nothing asked";
	size_t checked = 0;
	for (const Function &f : fixture().module.functions) {
		for (const Inline &in : f.inlines) {
			if (checked >= 6 || in.level != 0)
				continue;
			uint32_t address = in.address + in.size / 2;
			char hex[32];
			snprintf(hex, sizeof(hex), "%#x", address);
			std::istringstream oracle(
			    vxi::test::run("addr2line -i -f -e " + vxi::test::quote(fixture().elf.string()) + " " + hex).out);
			std::vector<std::string> names;
			std::string name, where;
			while (std::getline(oracle, name) && std::getline(oracle, where))
				names.push_back(name);
			if (names.size() < 2)
				continue;
			names.pop_back(); // the function itself: the physical frame
			vx_unwind_cursor cursor{};
			cursor.registers.ip = load + address;
			vx_frame frame;
			vx_frame_init(&frame, &cursor);
			vx_line line{};
			ASSERT_TRUE(bf->adapter->resolve_line(bf.get(), load + address, &line, 0));
			ASSERT_TRUE(bf->adapter->resolve_frame(bf.get(), &frame, 32));
			EXPECT_EQ(frame.flags & 3, 1u);
			std::vector<std::string> ours;
			vx_frame *parent = &frame;
			for (vx_frame *i = frame.inlined.head.tqh_first; i != nullptr; i = i->inlined.link.tqe_next)
				ours.push_back(i->name != nullptr ? i->name : "");
			EXPECT_EQ(ours, names) << hex;
			// Outermost first in the list's tail: each parent is the next
			// outer frame, and the outermost's parent the physical frame.
			for (vx_frame *i = frame.inlined.head.tqh_first; i != nullptr; i = i->inlined.link.tqe_next) {
				if (i->inlined.link.tqe_next == nullptr)
					EXPECT_EQ(i->parent, parent);
				else
					EXPECT_EQ(i->parent, i->inlined.link.tqe_next);
			}
			EXPECT_NE(frame.il.line, 0u) << "the physical frame holds the outermost call position";
			EXPECT_TRUE(bf->adapter->resolve_frame(bf.get(), &frame, 32)) << "resolved once";
			while (vx_frame *i = frame.inlined.head.tqh_first) {
				frame.inlined.head.tqh_first = i->inlined.link.tqe_next;
				free(i);
			}
			checked++;
		}
	}
	EXPECT_GT(checked, 0u);
	// In a function with no inline records the frame fails, and says why.
	const auto &functions = fixture().module.functions;
	auto plain_function =
	    std::find_if(functions.begin(), functions.end(), [](const Function &f) { return f.inlines.empty(); });
	ASSERT_NE(plain_function, functions.end());
	vx_unwind_cursor cursor{};
	cursor.registers.ip = load + plain_function->address;
	vx_frame frame;
	vx_frame_init(&frame, &cursor);
	EXPECT_FALSE(bf->adapter->resolve_frame(bf.get(), &frame, 32));
	EXPECT_EQ(frame.flags & 3, 2u);
	EXPECT_STREQ(frame.error.message, "unable to enumerate inline functions");
}

// A stripped program's core: its own file has no symbols left, the SYMB
// file made before stripping names the innermost frame and its line, and
// its rules recover the caller.
TEST(SymbAdapter, StandsInForAStrippedModuleInACore)
{
	vxi::test::init_library();
	TempDir dir;
	std::filesystem::path prog = dir / "prog", stripped = dir / "stripped";
	ASSERT_TRUE(vxi::test::compile("gcc", kInlineProgram, "-O2 -g -no-pie", prog));
	Module m = module_from_elf(prog);
	vxi::test::write_file(dir / "prog.symb", write_symb(m));
	ASSERT_EQ(vxi::test::run("strip -o " + vxi::test::quote(stripped.string()) + " " + vxi::test::quote(prog.string())).status, 0);
	std::string why;
	auto core = vxi::test::make_gcore(dir, stripped, &why);
	if (!core)
		GTEST_SKIP() << why;
	CoreProcess process;
	ASSERT_TRUE(process.load(*core));
	uint64_t pc = process.process.callee[16];

	BfPtr elf = vxi::test::open_bf(stripped);
	ASSERT_NE(elf, nullptr);
	vx_bf_symtab(elf.get());
	EXPECT_EQ(vx_bf_symbol_name_get(elf.get(), "spin"), nullptr);

	BfPtr symb = vxi::test::open_bf(dir / "prog.symb");
	ASSERT_NE(symb, nullptr);
	ASSERT_TRUE(vx_bf_symtab(symb.get()));
	vx_bf_symbol *s = vx_bf_symbol_address_get(symb.get(), pc);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s->name, "spin");
	vx_line line{};
	ASSERT_TRUE(symb->adapter->resolve_line(symb.get(), pc, &line, 0));
	char hex[32];
	snprintf(hex, sizeof(hex), "%#llx", static_cast<unsigned long long>(pc));
	std::string oracle = vxi::test::run("addr2line -e " + vxi::test::quote(prog.string()) + " " + hex).out;
	EXPECT_NE(oracle.find(std::string(line.path) + ":" + std::to_string(line.line)), std::string::npos) << oracle;

	// The caller, from the same file's rules.
	std::string image = write_symb(m);
	symb_reader *r;
	ASSERT_TRUE(symb_reader_init(&r, image.data(), image.size()));
	ASSERT_TRUE(symb_cfi_unwind(r, pc, &FakeProcess::adapter, &process.process));
	symb_reader_destroy(r);
	vx_bf_symbol *caller = vx_bf_symbol_address_get(symb.get(), process.process.caller[16] - 1);
	ASSERT_NE(caller, nullptr);
	EXPECT_STREQ(caller->name, "worker");
}

// A file of an older version laid out by hand: one function with two line
// rows, and its empty tables (publics, frame information, CFI, sections)
// at the very end of the file.
std::string old_image_with_empty_tables_at_its_end(uint32_t version)
{
	SymbImage img(version);
	uint64_t f = img.str("f"), file = img.str("a.c");
	img.seal_strings();
	uint64_t lines = img.append(std::vector<symb_line>{{0x100, 4, 1, 10}, {0x104, 8, 1, 11}});
	img.header.files = img.append(std::vector<symb_file>{{1, 0, file}});
	img.header.file_count = 1;
	symb_func_inline function{{f, 0x100, 0x10, 0, 2, lines}, 0, 0, 0};
	img.header.functions = img.append_bytes(&function, symb_func_stride(version));
	img.header.function_count = 1;
	uint64_t end = img.bytes().size();
	for (uint64_t *offset : {&img.header.public_functions, &img.header.windows_frame_info,
	         &img.header.cfi_initial_rules, &img.header.cfi_delta_rules})
		*offset = end;
	if (version >= 2)
		img.header.sections = end;
	return img.bytes();
}

// Empty tables at offset = file size (where a writer leaves the empty
// tables it emits last): a program converted without call-frame
// information, and files of the older versions. They validate, open and
// answer; an empty table past the end is still refused.
TEST(SymbAdapter, EmptyTablesAtTheEndOfTheFile)
{
	vxi::test::init_library();
	struct Case {
		std::string what, image, function;
		uint32_t address, line; // inside the function, on a line row
	};
	std::vector<Case> cases;
	Module m = fixture().module;
	m.cfi.clear();
	m.frame_info.clear();
	m.info.sections.clear();
	auto f = std::find_if(m.functions.begin(), m.functions.end(), [](const Function &f) { return !f.lines.empty(); });
	ASSERT_NE(f, m.functions.end());
	cases.push_back({"converted without CFI", write_symb(m), f->name, f->lines[0].address, uint32_t(f->lines[0].line)});
	for (uint32_t version : {1u, 2u, 3u})
		cases.push_back({"version " + std::to_string(version), old_image_with_empty_tables_at_its_end(version), "f", 0x106, 11});
	TempDir dir;
	int n = 0;
	for (const Case &c : cases) {
		symb_header h;
		std::memcpy(&h, c.image.data(), sizeof(h));
		EXPECT_EQ(h.cfi_initial_rules, c.image.size()) << c.what;
		EXPECT_EQ(h.windows_frame_info, c.image.size()) << c.what;
		EXPECT_TRUE(symb_validate(c.image.data(), c.image.size(), nullptr)) << c.what;
		std::filesystem::path path = dir / (std::to_string(n++) + ".symb");
		vxi::test::write_file(path, c.image);
		BfPtr bf = vxi::test::open_bf(path);
		ASSERT_NE(bf, nullptr) << c.what;
		ASSERT_TRUE(vx_bf_symtab(bf.get())) << c.what;
		vx_bf_symbol *s = vx_bf_symbol_address_get(bf.get(), c.address);
		ASSERT_NE(s, nullptr) << c.what;
		EXPECT_EQ(s->name, c.function) << c.what;
		vx_line line{};
		ASSERT_TRUE(bf->adapter->resolve_line(bf.get(), c.address, &line, 0)) << c.what;
		EXPECT_EQ(line.line, c.line) << c.what;
	}
	std::string past = cases.back().image;
	patch<uint64_t>(past, offsetof(symb_header_v1, cfi_initial_rules), past.size() + 8);
	EXPECT_FALSE(symb_validate(past.data(), past.size(), nullptr));
}

// A C++ program with static constructors. Linked statically it has some
// two thousand function records and a few publics (the crt's _init,
// frame_dummy, __restore_rt, _fini) that reach in the file to the next
// public, over hundreds of functions each.
const char *const kConstructorProgram = R"(#include <cstdio>
#include <string>
#include <vector>
static std::vector<std::string> names{"a", "bc"};
struct Init { Init() { std::puts("init"); } } init_object;
__attribute__((noinline)) int work(int n)
{
	int s = 0;
	for (int i = 0; i < n; i++)
		s += (int)names[i % 2].size() * i;
	return s;
}
int main(int argc, char **) { std::printf("%d\n", work(argc * 10)); return 0; }
)";

// What the file's records say lies at an address: the function record
// covering it (or a public at that function's own address, an alias),
// else the public below it up to the next record above that public.
// A record whose name an earlier record took at the same address is not
// in the symbol table; one of that name elsewhere is.
class RecordOracle {
public:
	explicit RecordOracle(const Module &m)
	{
		std::set<std::pair<std::string, uint64_t>> seen;
		for (const Function &f : m.functions)
			functions_.push_back(
			    {f.address, uint64_t(f.address) + f.size, f.name, seen.emplace(f.name, f.address).second});
		for (const Public &p : m.publics)
			publics_.push_back({p.address, 0, p.name, seen.emplace(p.name, p.address).second});
		for (auto *list : {&functions_, &publics_})
			std::sort(list->begin(), list->end(), [](const Record &a, const Record &b) { return a.address < b.address; });
		for (const Record &r : functions_)
			starts_.push_back(r.address);
		for (Record &p : publics_)
			starts_.push_back(p.address);
		std::sort(starts_.begin(), starts_.end());
		for (Record &p : publics_) {
			auto next = std::upper_bound(starts_.begin(), starts_.end(), p.address);
			p.end = next != starts_.end() ? *next : uint64_t(p.address) + SYMB_PUBLIC_LAST_SIZE;
		}
	}
	// The names that may answer; "" stands for no symbol.
	std::set<std::string> at(uint64_t address) const
	{
		if (const Record *f = below(functions_, address); f != nullptr && address < f->end) {
			std::set<std::string> want{f->cached ? f->name : ""};
			if (const Record *alias = below(publics_, f->address); alias != nullptr && alias->address == f->address)
				want.insert(alias->cached ? alias->name : "");
			return want;
		}
		const Record *p = below(publics_, address);
		return {p != nullptr && address < p->end && p->cached ? p->name : ""};
	}
	// Whether a function record covers the address and the public below it
	// reaches over it with the file's own size (to the next public).
	bool shadowed(uint64_t address) const
	{
		const Record *f = below(functions_, address), *p = below(publics_, address);
		if (f == nullptr || address >= f->end || p == nullptr || p->address == f->address)
			return false;
		auto next = std::upper_bound(publics_.begin(), publics_.end(), p->address,
		    [](uint64_t a, const Record &r) { return a < r.address; });
		return next == publics_.end() ? address - p->address < SYMB_PUBLIC_LAST_SIZE : address < next->address;
	}
	std::vector<uint64_t> samples() const
	{
		std::vector<uint64_t> out;
		for (const auto *list : {&functions_, &publics_})
			for (const Record &r : *list)
				for (uint64_t a : {uint64_t(r.address), r.address + (r.end - r.address) / 2, r.end - 1, r.end})
					out.push_back(a);
		return out;
	}

private:
	struct Record {
		uint32_t address;
		uint64_t end;
		std::string name;
		bool cached;
	};
	static const Record *below(const std::vector<Record> &list, uint64_t address)
	{
		auto it = std::upper_bound(list.begin(), list.end(), address,
		    [](uint64_t a, const Record &r) { return a < r.address; });
		return it == list.begin() ? nullptr : &*(it - 1);
	}
	std::vector<Record> functions_, publics_;
	std::vector<uint64_t> starts_;
};

// Addresses inside, at the edges of and just past every record: the
// symbol table answers the function record wherever one covers the
// address, and a public only up to the next record.
TEST(SymbAdapter, FunctionRecordsWinOverPublics)
{
	vxi::test::init_library();
	struct Case {
		const char *compiler, *flags;
	} cases[] = {
	    {"g++", "-O2 -g"},
	    {"g++", "-O2 -g -static"},
	    {"clang++-14", "-O2 -g -static -fuse-ld=lld"},
	};
	for (const Case &c : cases) {
		TempDir dir;
		ASSERT_TRUE(vxi::test::compile(c.compiler, kConstructorProgram, c.flags, dir / "prog", "c++"));
		Module m = module_from_elf(dir / "prog");
		vxi::test::write_file(dir / "prog.symb", write_symb(m));
		BfPtr bf = vxi::test::open_bf(dir / "prog.symb");
		ASSERT_NE(bf, nullptr);
		ASSERT_TRUE(vx_bf_symtab(bf.get()));
		RecordOracle oracle(m);
		size_t shadowed = 0, wrong = 0;
		std::vector<uint64_t> samples = oracle.samples();
		for (uint64_t address : samples) {
			std::set<std::string> want = oracle.at(address);
			vx_bf_symbol *s = vx_bf_symbol_address_get(bf.get(), address);
			std::string got = s != nullptr ? s->name : "";
			if (want.count(got) == 0 && wrong++ < 5)
				ADD_FAILURE() << c.compiler << " " << c.flags << ": " << std::hex << address << " answers \"" << got
				              << "\", not \"" << *want.begin() << "\"";
			shadowed += oracle.shadowed(address);
		}
		EXPECT_EQ(wrong, 0u) << c.compiler << " " << c.flags << " of " << samples.size();
		EXPECT_GT(shadowed, 0u) << c.compiler << " " << c.flags << ": no public reaches over a function";
	}
}

TEST(SymbAdapter, OtherFormatsPassOn)
{
	vxi::test::init_library();
	BfPtr elf = vxi::test::open_bf(fixture().elf);
	ASSERT_NE(elf, nullptr);
	EXPECT_EQ(elf->adapter->format, VX_BF_FORMAT_ELF);
	TempDir dir;
	std::string why;
	auto core = vxi::test::make_gcore(dir, vxi::test::make_program(dir, "sleeper", "-O0 -g"), &why);
	if (!core)
		GTEST_SKIP() << why;
	BfPtr core_bf = vxi::test::open_bf(*core);
	ASSERT_NE(core_bf, nullptr);
	EXPECT_EQ(core_bf->adapter->format, VX_BF_FORMAT_ELF);
}

TEST(SymbAdapter, ShortAndCorruptFilesAreRefused)
{
	vxi::test::init_library();
	TempDir dir;
	std::string good = SymbImage().bytes();
	vxi::test::write_file(dir / "short.symb", good.substr(0, 168));
	{
		vxi::test::LogCapture log;
		CaptureStderr();
		EXPECT_EQ(vxi::test::open_bf(dir / "short.symb"), nullptr);
		EXPECT_EQ(GetCapturedStderr(), "symb: input file too short\n");
		EXPECT_TRUE(log.contains("Failed to initialize symb reader"));
	}
	// A header that passes the magic check but a table that points past
	// the end: validated before anything reads it.
	std::string bad = good;
	patch<uint64_t>(bad, 88, 1 << 20); // functions
	patch<uint64_t>(bad, 96, 1);
	vxi::test::write_file(dir / "bad.symb", bad);
	{
		vxi::test::LogCapture log;
		EXPECT_EQ(vxi::test::open_bf(dir / "bad.symb"), nullptr);
		EXPECT_TRUE(log.contains(":[symb_open"));
		EXPECT_TRUE(log.contains("Failed to validate symb file"));
	}
}

} // namespace
