/*
 * Compares the library's unwound frames with gdb's. ThreadStack unwinds one thread into its own vx
 * state, and resolve flattens each physical frame, with its inlined frames first, into ShownFrame
 * records of names, file basename, line and variable names. The gdb side parses `bt full` text
 * into GdbBtFrame and then ShownFrame records. The text helpers reduce values on both sides to
 * comparable scalar strings, and silent_failures lists frames and variables that failed with no
 * error message.
 */
#include "frame_stack.h"

#include <gtest/gtest.h>
#include <sys/queue.h>

#include <regex>
#include <sstream>

#include "elf_fixtures.h"
#include "fixture.h"
#include "frame_oracle.h"
#include "vx/resolve.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace fs = std::filesystem;

namespace vxi::test {

namespace {

void variables_release(vx_frame *frame)
{
	// Pops variables from the head until the list is empty, destroying each one.
	while (vx_variable *v = TAILQ_FIRST(&frame->variables)) {
		TAILQ_REMOVE(&frame->variables, v, linkage);
		vx_variable_destroy(v);
	}
}

void variables_list(vx_frame *frame, ShownFrame &shown)
{
	vx_variable *v;
	TAILQ_FOREACH(v, &frame->variables, linkage)
	{
		std::string name = v->name != nullptr ? v->name : "";
		// The parameter hint bit decides whether a name goes to args or to locals.
		if (v->hint & VX_VARIABLE_HINT_PARAMETER)
			shown.args.push_back(name);
		else
			shown.locals.push_back(name);
	}
}

std::string base_name(const char *path)
{
	return path != nullptr ? fs::path(path).filename().string() : std::string();
}

} // namespace

std::vector<std::string> silent_failures(const std::vector<ShownFrame> &frames)
{
	std::vector<std::string> out;
	for (const ShownFrame &f : frames) {
		// A frame flagged failed but with a null message counts as a silent failure.
		if ((f.frame->flags & VX_FRAME_F_FAILED) && f.frame->error.message == nullptr)
			out.push_back("frame " + f.name);
		vx_variable *v;
		// A variable whose value call fails with a null message is reported as "frame: name".
		TAILQ_FOREACH(v, &f.frame->variables, linkage)
		if (!vx_variable_value(v) && v->error.message == nullptr)
			out.push_back(f.name + ": " + (v->name != nullptr ? v->name : "(unnamed)"));
	}
	return out;
}

void frame_release(vx_frame *frame)
{
	// Inlined frames are unlinked and freed along with their variables; the physical frame itself
	// is not freed, only its variables are released.
	while (vx_frame *f = TAILQ_FIRST(&frame->inlined.head)) {
		TAILQ_REMOVE(&frame->inlined.head, f, inlined.link);
		variables_release(f);
		free(f);
	}
	variables_release(frame);
}

ThreadStack::ThreadStack(vx_thread *thread, size_t max)
{
	// Unwinds at most max frames into vx_, which the destructor releases.
	vx_thread_unwind(&vx_, thread, max);
}

ThreadStack::~ThreadStack()
{
	vx_deinit(&vx_);
}

std::vector<ShownFrame> ThreadStack::resolve(unsigned long flags)
{
	std::vector<ShownFrame> out;
	for (size_t i = 0; i < vx_.n_frame; i++) {
		vx_frame *physical = &vx_.frame[i];
		vx_resolver r{};
		// Each physical frame gets a fresh resolver, and bits tells which kinds of data were
		// resolved.
		unsigned long bits = vx_resolve_frame(&r, physical, flags);
		auto shown = [&](vx_frame *f, bool is_physical) {
			ShownFrame s;
			s.name = f->name != nullptr ? f->name : "";
			s.flags = f->flags;
			s.physical = is_physical;
			s.frame = f;
			// The symbol is filled in only for the physical frame.
			if (is_physical && (bits & VX_RESOLVE_SYMBOL) && r.symbol.name != nullptr)
				s.symbol = r.symbol.name;
			const char *file = nullptr, *dir = nullptr;
			unsigned long line = 0;
			if ((bits & VX_RESOLVE_LINE) && vx_resolver_line(&r, f, &file, &dir, &line)) {
				s.file = base_name(file);
				s.line = line;
			}
			variables_list(f, s);
			return s;
		};
		vx_frame *f;
		// Each physical frame's inlined frames are pushed before the frame itself.
		TAILQ_FOREACH(f, &physical->inlined.head, inlined.link)
		out.push_back(shown(f, false));
		out.push_back(shown(physical, true));
	}
	return out;
}

std::map<pid_t, std::vector<GdbBtFrame>> gdb_bt_full_text(const fs::path &program, const fs::path &core,
    const std::vector<std::string> &settings)
{
	std::vector<std::string> commands = settings;
	commands.push_back("thread apply all bt full");
	std::string out = gdb_batch(program, core, commands);
	// The header line ends with "LWP n)", possibly followed by more ")", and then a colon; the LWP
	// number is the key.
	static const std::regex thread_line(R"(^Thread \d+ \(.*LWP (\d+)\)+:$)");
	// Frames with a source location fill every field; other frame lines become empty placeholders,
	// so the frame count still matches gdb's.
	static const std::regex frame_line(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \((.*)\) at (\S+):(\d+)$)");
	static const std::regex other_frame(R"(^#\d+\s.*)");
	// Locals are the lines indented by eight spaces under a frame.
	static const std::regex local_line(R"(^        ([A-Za-z_]\w*) = (.*)$)");
	std::map<pid_t, std::vector<GdbBtFrame>> threads;
	std::istringstream in(out);
	std::string line;
	std::vector<GdbBtFrame> *current = nullptr;
	std::smatch m;
	while (std::getline(in, line)) {
		if (std::regex_match(line, m, thread_line)) {
			current = &threads[static_cast<pid_t>(std::stoi(m[1]))];
		} else if (current != nullptr && std::regex_match(line, m, frame_line)) {
			current->push_back(GdbBtFrame{true, m[1], m[2], fs::path(m[3].str()).filename().string(), std::stoul(m[4]), {}});
		} else if (current != nullptr && std::regex_match(line, other_frame)) {
			current->push_back(GdbBtFrame{});
		} else if (current != nullptr && !current->empty() && std::regex_match(line, m, local_line)) {
			current->back().locals.emplace_back(m[1], m[2]);
		}
	}
	return threads;
}

std::map<pid_t, std::vector<ShownFrame>> gdb_bt_full(const fs::path &program, const fs::path &core)
{
	std::map<pid_t, std::vector<ShownFrame>> threads;
	// Arguments are printed as scalars only, so the comma split below is not thrown off by
	// aggregate values.
	for (const auto &[tid, frames] : gdb_bt_full_text(program, core, {"set print frame-arguments scalars"})) {
		std::vector<ShownFrame> &shown = threads[tid];
		for (const GdbBtFrame &f : frames) {
			ShownFrame s;
			s.name = f.name;
			s.file = f.file;
			s.line = f.line;
			std::istringstream list(f.args);
			std::string arg;
			while (std::getline(list, arg, ',')) {
				// Each argument's name is the text before its first '='. gdb's "a=a@entry=5" gives
				// the name "a" and the entry value "5"; pieces with no '=' are skipped.
				size_t start = arg.find_first_not_of(' '), eq = arg.find('=');
				if (start == std::string::npos || eq == std::string::npos || eq <= start)
					continue;
				std::string name = arg.substr(start, eq - start);
				s.args.push_back(name);
				std::string marker = name + "@entry=";
				size_t at = arg.find(marker);
				if (at != std::string::npos)
					s.entry_values[name] = arg.substr(at + marker.size());
			}
			for (const auto &local : f.locals)
				s.locals.push_back(local.first);
			shown.push_back(s);
		}
	}
	return threads;
}

std::string scalar_text(const std::string &gdb_text)
{
	// Keeps decimal, hex or "<optimized out>", with an optional name@entry= prefix removed, so
	// "a@entry=5" gives "5". Anything else, such as a struct, gives "".
	static const std::regex scalar(R"(^(?:\w+@entry=)?(-?\d+|0x[0-9a-f]+|<optimized out>)$)");
	std::smatch m;
	return std::regex_match(gdb_text, m, scalar) ? std::string(m[1]) : std::string();
}

std::vector<std::string> split_args(const std::string &text)
{
	// Starts with one empty element, so empty text gives {""}. It splits only on ", " at brace
	// depth 0, so "a=1, s={x = 1, y = 2}" stays two pieces.
	std::vector<std::string> out(1);
	int depth = 0;
	for (size_t i = 0; i < text.size(); i++) {
		depth += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
		if (depth == 0 && text.compare(i, 2, ", ") == 0) {
			out.emplace_back();
			i++;
			continue;
		}
		out.back() += text[i];
	}
	return out;
}

std::string our_text(vx_variable *v)
{
	// A failure with a message is shown as gdb shows it, while one without a message gets a marker
	// that never matches.
	if (!vx_variable_value(v))
		return v->error.message != nullptr ? "<optimized out>" : "<failed silently>";
	std::ostringstream out;
	switch (v->value.type) {
	case VX_VARIABLE_TYPE_LL: out << v->value.v.ll; break;
	case VX_VARIABLE_TYPE_ULL: out << v->value.v.ull; break;
	case VX_VARIABLE_TYPE_ENUM: out << v->value.v.enm.value; break;
	// References print as 0x-hex, and other types print as "", the same text scalar_text gives for
	// non-scalars.
	case VX_VARIABLE_TYPE_REFERENCE: out << "0x" << std::hex << v->value.v.ull; break;
	default: break;
	}
	return out.str();
}

Texts gdb_texts(const GdbBtFrame &f)
{
	Texts out;
	for (const std::string &arg : split_args(f.args)) {
		size_t eq = arg.find('=');
		// emplace keeps the first value when a name repeats.
		if (eq != std::string::npos)
			out.emplace(arg.substr(0, eq), scalar_text(arg.substr(eq + 1)));
	}
	for (const auto &[name, value] : f.locals)
		out.emplace(name, scalar_text(value));
	return out;
}

Texts our_texts(vx_frame *f)
{
	Texts out;
	vx_variable *v;
	TAILQ_FOREACH(v, &f->variables, linkage)
	if (v->name != nullptr)
		out.emplace(v->name, our_text(v));
	return out;
}

std::string last_component(const std::string &name)
{
	// "ns::f" gives "f", and a name with no "::" is returned unchanged.
	size_t at = name.rfind("::");
	return at == std::string::npos ? name : name.substr(at + 2);
}

std::vector<std::string> our_functions(vx_process *process)
{
	std::vector<std::string> out;
	// Only the first thread in the list is unwound.
	if (process->threads == nullptr) {
		ADD_FAILURE() << "no thread";
		return out;
	}
	ThreadStack stack(process->threads);
	for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME))
		out.push_back(f.name.empty() ? f.symbol : f.name);
	return out;
}

std::vector<std::string> functions_of(const std::string &gdb_out)
{
	static const std::regex frame(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*)");
	std::vector<std::string> out;
	bool bt = false;
	for (const std::string &line : lines_of(gdb_out)) {
		std::smatch m;
		// Only frame lines after the "@@" marker count, so any output before the backtrace is
		// ignored.
		if (line == "@@")
			bt = true;
		else if (bt && std::regex_match(line, m, frame))
			out.push_back(m[1].str());
	}
	return out;
}

std::vector<std::string> gdb_p_functions(pid_t pid, std::string &out)
{
	// The 2>&1 inside the command sends gdb's error output into out as well.
	out = run("gdb -nx -batch -p " + std::to_string(pid) +
	    " -ex 'set backtrace past-main on' -ex 'echo @@\\n' -ex bt 2>&1").out;
	return functions_of(out);
}

} // namespace vxi::test
