// Frames of one thread for tests of frame resolution: unwound step by step
// from the thread's cursor, resolved, and the resolved view (names, inline
// and tail-call frames, lines, variables) gathered per frame; and gdb's
// `bt full` of the same thread as the oracle.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vx/frame.h"
#include "vx/process.h"
#include "vx/resolve.h"

namespace vxi::test {

// One frame as shown to a user: a physical frame or one of its inline or
// tail-call frames.
struct ShownFrame {
	std::string name;
	std::string symbol; // the symbol table's name for a physical frame's pc
	std::string file; // source file name (no directory)
	unsigned long line = 0;
	unsigned long flags = 0;
	bool physical = false;
	std::vector<std::string> args;   // parameters, in order
	std::vector<std::string> locals; // other variables
	std::map<std::string, std::string> entry_values; // gdb's name@entry=value
	vx_frame *frame = nullptr;
};

// The frames of one thread (the library's stack walk), released with the
// object.
class ThreadStack {
public:
	ThreadStack(vx_thread *thread, size_t max = 64);
	~ThreadStack();
	ThreadStack(const ThreadStack &) = delete;
	ThreadStack &operator=(const ThreadStack &) = delete;
	size_t size() const { return vx_.n_frame; }
	vx_frame &operator[](size_t i) { return vx_.frame[i]; }
	// Resolves every frame (resolver flags) and lists them innermost first,
	// inline and tail-call frames before the frame that holds them.
	std::vector<ShownFrame> resolve(unsigned long flags);

private:
	struct vx vx_ {};
};

// Function names of our walk of the process's first thread, as gdb names
// them.
std::vector<std::string> our_functions(vx_process *process);
// gdb's frames after the "@@" line its commands echo before `bt`.
std::vector<std::string> functions_of(const std::string &gdb_out);
// gdb -p's frames of the process's main thread (past main); out gets what
// gdb printed.
std::vector<std::string> gdb_p_functions(pid_t pid, std::string &out);

// What the frame tests resolve: symbols, lines, frames with their inlined
// calls, through .debug_aranges.
constexpr unsigned long kResolveAll = VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | VX_RESOLVE_INLINE |
    VX_RESOLVE_ARANGES;

// A C++ name's last component ("ns::Type::f" gives "f").
std::string last_component(const std::string &name);

// What failed without saying why: "frame NAME" for a frame marked failed
// with no error message, "NAME: VARIABLE" for a variable of a frame whose
// value cannot be read and leaves no message (each variable is read here).
std::vector<std::string> silent_failures(const std::vector<ShownFrame> &frames);

// Releases a frame's inline and tail-call frames and every variable.
void frame_release(vx_frame *frame);

// One frame of gdb's `bt full` as printed: a frame with source has its
// name, argument text, file and line; locals are (name, value text) in the
// order shown.
struct GdbBtFrame {
	bool source = false;
	std::string name, args, file;
	unsigned long line = 0;
	std::vector<std::pair<std::string, std::string>> locals;
};

// gdb's `thread apply all bt full` after the given settings (set print
// ...): per thread id, its frames as printed.
std::map<pid_t, std::vector<GdbBtFrame>> gdb_bt_full_text(const std::filesystem::path &program,
    const std::filesystem::path &core, const std::vector<std::string> &settings);

// The same with scalar arguments: per thread id, the frames it shows.
std::map<pid_t, std::vector<ShownFrame>> gdb_bt_full(const std::filesystem::path &program,
    const std::filesystem::path &core);

// A variable as gdb writes it: a number (an entry value "x@entry=N" by its
// N), or <optimized out> for one that cannot be read; empty for other values.
std::string scalar_text(const std::string &gdb_text);
// gdb's argument text split at the commas outside braces.
std::vector<std::string> split_args(const std::string &text);
// Our variable the same way: its number, "<optimized out>" when it fails
// with a message, "<failed silently>" without one; empty for other values.
std::string our_text(vx_variable *v);

// (name, text) of every variable of a frame; a nested block may declare a
// name again.
using Texts = std::multiset<std::pair<std::string, std::string>>;
Texts gdb_texts(const GdbBtFrame &f);
Texts our_texts(vx_frame *f);

} // namespace vxi::test
