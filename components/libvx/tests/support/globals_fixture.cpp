/*
 * Builds a core of an embedded C program full of globals and reads values from that core with gdb
 * as the reference. make_globals_core checks for the compiler, compiles the source with debug info
 * and no optimization, and hands the program to make_core, which runs it and returns the core's
 * path. gdb_printf then runs gdb in batch mode on the same program and core with one printf per
 * command, and gathers the KEY=VALUE lines it prints into a map. The GlobalsCore paths are all the
 * two share.
 */
#include "globals_fixture.h"

#include <sstream>

#include "core_fixtures.h"

namespace fs = std::filesystem;

namespace vxi::test {

// Worked values: million starts at many[1] and ends at many[1000000], whose zero-initialized next
// ends the list, so it holds 1,000,000 nodes and too_many, starting at many[0], holds one more.
// edge is placed at area + page - 6, so the sixth byte, the NUL of "edge!", is the last readable
// byte before a PROT_NONE page. tls_counter ends as 5 + 7 = 12. The program writes "ready" to
// argv[2] and then pauses forever.
const char *const kGlobalsSource = R"(
#include <sys/mman.h>
#include <sys/queue.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct node { int value; LIST_ENTRY(node) link; };
LIST_HEAD(node_list, node);
struct tnode { long value; TAILQ_ENTRY(tnode) link; };
TAILQ_HEAD(tnode_queue, tnode);
struct point { int x, y; };

struct node_list numbers;
struct node_list cycle;
struct node_list empty;
struct node_list million;   // exactly 1,000,000 entries
struct node_list too_many;  // one more, sharing the million's links
struct tnode_queue queue;
struct tnode_queue tcycle;

int counter = 42;
unsigned char small = 200;
long table[5] = {10, -20, 30, -40, 50};
int grid[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
int ints[6] = {100, 101, 102, 103, 104, 105};
int *ints_ptr = &ints[1];
struct point origin = {3, -4};
struct point *origin_ptr = &origin;
struct point points[3] = {{1, 2}, {3, 4}, {5, 6}};
// The text lives in writable data: gcore leaves the executable's read-only
// pages out of the core.
char greeting_text[] = "hello, world";
const char *greeting = greeting_text;
char alpha[] = "alpha", beta[] = "beta", gamma_[] = "gamma";
const char *words[3] = {alpha, beta, gamma_};
const char **words_ptr = words;
char name[16] = "vornatrix";
signed char schars[4] = "abc";
signed char *schars_ptr = schars;
char *edge;      // "edge!" whose NUL is the last byte before an unreadable page
char *edge_open; // "abcd" running into the unreadable page without a NUL
static int file_static = 7;
__thread int tls_counter = 5;

static struct node nodes[3], loop[2], many[1000001];
static struct tnode tnodes[3], tloop[3];

int main(int argc, char **argv)
{
	(void)argc;
	LIST_INIT(&numbers);
	for (int i = 0; i < 3; i++) {
		nodes[i].value = i + 1;
		LIST_INSERT_HEAD(&numbers, &nodes[i], link);
	}
	LIST_INIT(&empty);
	loop[0].value = 10;
	loop[1].value = 11;
	cycle.lh_first = &loop[0];
	loop[0].link.le_next = &loop[1];
	loop[1].link.le_next = &loop[0];
	for (int i = 0; i < 1000000; i++) {
		many[i].value = i;
		many[i].link.le_next = &many[i + 1];
	}
	many[1000000].value = 1000000;
	too_many.lh_first = &many[0];
	million.lh_first = &many[1];
	TAILQ_INIT(&queue);
	for (int i = 0; i < 3; i++) {
		tnodes[i].value = 100 * (i + 1);
		TAILQ_INSERT_TAIL(&queue, &tnodes[i], link);
	}
	TAILQ_INIT(&tcycle);
	for (int i = 0; i < 3; i++) {
		tloop[i].value = i;
		TAILQ_INSERT_TAIL(&tcycle, &tloop[i], link);
	}
	tloop[2].link.tqe_next = &tloop[0];

	// Two readable pages, each followed by an unreadable one.
	long page = sysconf(_SC_PAGESIZE);
	char *area = mmap(0, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (area == MAP_FAILED || mprotect(area + page, page, PROT_NONE) != 0 ||
	    mprotect(area + 3 * page, page, PROT_NONE) != 0)
		return 1;
	edge = area + page - 6;
	memcpy(edge, "edge!", 6);
	edge_open = area + 3 * page - 4;
	memcpy(edge_open, "abcd", 4);
	tls_counter += file_static;

	FILE *f = fopen(argv[2], "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}
)";

std::optional<GlobalsCore> make_globals_core(const TempDir &dir, const std::string &name, const std::string &compiler,
    const std::string &flags, std::string *why)
{
	// Only this case writes *why here; a failed compile returns nullopt without writing it, and
	// make_core may write it itself.
	if (!have_tool(compiler)) {
		*why = compiler + " is not installed";
		return std::nullopt;
	}
	GlobalsCore g;
	g.program = dir / name;
	// The debug flags follow the caller's: "-m32" becomes "-m32 -g -O0", and a later -O wins in
	// gcc, so any optimization level in flags is overridden.
	if (!compile(compiler, kGlobalsSource, flags + " -g -O0", g.program))
		return std::nullopt;
	std::optional<fs::path> core = make_core(dir, g.program, CoreMode::sleep, why);
	if (!core)
		return std::nullopt;
	g.core = *core;
	return g;
}

std::map<std::string, std::string> gdb_printf(const GlobalsCore &core, const std::vector<std::string> &commands)
{
	// The timeout bounds a stuck gdb, and -nx skips init files. Width 0 and pagination off keep
	// each printf line whole and stop gdb from waiting at a page prompt.
	std::string line = "timeout 120 gdb -nx -batch -ex 'set width 0' -ex 'set pagination off'";
	for (const std::string &c : commands)
		line += " -ex " + quote("printf " + c);
	// Only stdout is parsed; gdb's stderr messages are dropped.
	line += " " + quote(core.program.string()) + " " + quote(core.core.string()) + " 2>/dev/null";
	std::map<std::string, std::string> out;
	std::istringstream lines(run(line).out);
	std::string l;
	while (std::getline(lines, l)) {
		// The split is at the first '=', so a value may itself contain '='. Lines without one are
		// skipped, and a repeated key keeps its last value.
		size_t eq = l.find('=');
		if (eq != std::string::npos)
			out[l.substr(0, eq)] = l.substr(eq + 1);
	}
	return out;
}

} // namespace vxi::test
