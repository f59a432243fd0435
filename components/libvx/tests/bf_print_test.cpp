// The diagnostic listing of a file.
#include "bf_fake.h"
#include "vx/internal/bf.h"

namespace {

namespace fs = std::filesystem;

class BfPrint : public fake::Test {};

// Runs fn against an in-memory stream and returns everything it wrote, so the tests can compare
// printed output as a string.
std::string printed(void (*fn)(FILE *))
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	fn(out);
	// The buffer pointer and size are only final once the stream is closed, so they are read after
	// fclose.
	fclose(out);
	std::string s(text, size);
	free(text);
	return s;
}

// The lambdas must convert to plain function pointers, so they cannot capture; the file under test
// is passed through this global.
struct vx_bf *current;

TEST_F(BfPrint, ListsSummarySectionsAndSymbolsInOrder)
{
	fake::Builder b;
	b.sections = {{".text", "abcd"}, {"", "x"}};
	b.symbols = {{"zeta", 0x20, 4}, {"alpha", 0x10, 4}};
	fs::path p = b.write(dir / "p.bin");
	current = vx_bf_open(p.c_str(), 0, 0);
	ASSERT_NE(current, nullptr);
	// The two build-id bytes 0xde and 0xad are expected to print as the hex string "dead".
	const uint8_t id[] = {0xde, 0xad};
	vx_bf_build_set(current, id, 2);
	std::string s = printed([](FILE *out) { vx_bf_print(out, current, 0); });
	EXPECT_NE(current->state & VX_BF_STATE_SYMTAB, 0u) << "printing loads the symbols";

	std::vector<std::string> in_order = {
	    "\t\"path\": \"" + std::string(current->path) + "\",\n",
	    "\t\"format\": \"ELF\",\n",
	    "\t\"build\": \"dead\",\n",
	    "\t\"summary\": {\n",
	    "\t\t\"sections\": 2,\n",
	    "\t\t\"symbols\": 2,\n",
	    "\t\t\"format\": {\n",
	    "\t\t\t\"fake_sections\": 2,\n",
	    "\t\"sections\": {\n",
	    "\t\t\".text\": {\n",
	    "\t\t\t\"size\": 4,\n",
	    "\t\t\"<none>\": {\n",
	    "\t\"symbols\": {\n",
	    "\t\t\"alpha\": {\n",
	    "\t\t\t\"section\": \".text\",\n",
	    "\t\t\t\"value\": 0x10,\n",
	    "\t\t\"zeta\": {\n",
	};
	// Each search starts just past the previous match, so the pieces must appear in exactly the
	// listed order.
	size_t at = 0;
	for (const auto &piece : in_order) {
		size_t found = s.find(piece, at);
		ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\nin:\n" << s;
		at = found + piece.size();
	}

	std::string one = printed([](FILE *out) {
		vx_bf_section_print(out, current, vx_bf_section_get(current, 0), 0);
	});
	EXPECT_EQ(one, "\".text\": {\n\t\"size\": 4,\n},\n");
	vx_bf_close(current);
}

TEST_F(BfPrint, IndentIsCapped)
{
	std::string s = printed([](FILE *out) { vx_bf_print_indent(out, 100000); });
	// A requested depth of 100000 is cut to 512 tabs.
	EXPECT_EQ(s, std::string(512, '\t'));
}

} // namespace
