// Debug sections inflated together: the sections a DWARF object maps are
// deferred while it maps them, then inflated on as many threads as there
// are sections (at most the machine's cores).
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

namespace {

// The innermost batch of this thread (open until it runs).
thread_local InflateBatch *open_batch = nullptr;

// Below this many compressed bytes in all, a thread costs more than it
// saves.
constexpr size_t kParallelBytes = 256 * 1024;
constexpr unsigned kMaxThreads = 8;

} // namespace

void LogLines::add(uint32_t level, const char *func, int line, const char *fmt, ...)
{
	if (!(vx_global_config.log_mask & level))
		return;
	char prefix[256];
	if (vx_global_config.log_line_numbers)
		snprintf(prefix, sizeof prefix, ":[%s:%d] ", func, line);
	else
		snprintf(prefix, sizeof prefix, ":[%s] ", func);
	va_list ap;
	va_start(ap, fmt);
	char text[1024];
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	if (!keep_) {
		vx_global_config.log(level, "%s%s\n", prefix, text);
		return;
	}
	try {
		kept_.emplace_back(level, std::string(prefix) + text + "\n");
	} catch (const std::bad_alloc &) {
		// A line that cannot be kept is dropped.
	}
}

void LogLines::flush()
{
	for (const auto &[level, text] : kept_)
		vx_global_config.log(level, "%s", text.c_str());
	kept_.clear();
}

InflateBatch::InflateBatch() : previous_(open_batch)
{
	open_batch = this;
}

InflateBatch::~InflateBatch()
{
	open_batch = previous_;
	for (Job &job : jobs_) {
		free(job.out);
		job.section->flags &= ~uint32_t{VX_DWARF_SECTION_F_OWNED};
		*job.section = {};
	}
}

InflateBatch *InflateBatch::open()
{
	// A batch that has run takes no more, nor does an enclosing one.
	return open_batch != nullptr && open_batch->open_ ? open_batch : nullptr;
}

bool InflateBatch::defer(vx_dwarf_section *section, const char *name, vxi::Cursor input, uint8_t *out, size_t out_size)
{
	try {
		jobs_.push_back(Job{section, name, input, out, out_size});
	} catch (const std::bad_alloc &) {
		return false;
	}
	try {
		failed_.reserve(jobs_.size());
	} catch (const std::bad_alloc &) {
		jobs_.pop_back();
		return false;
	}
	return true;
}

const std::vector<vx_dwarf_section *> &InflateBatch::run()
{
	open_ = false;
	size_t total = 0;
	for (const Job &job : jobs_)
		total += job.input.remaining();
	std::atomic<size_t> next{0};
	auto work = [&] {
		for (size_t i; (i = next.fetch_add(1)) < jobs_.size();)
			jobs_[i].ok = inflate_into(jobs_[i].input, jobs_[i].out, jobs_[i].out_size, jobs_[i].lines);
	};
	std::vector<std::thread> threads;
	if (jobs_.size() > 1 && total >= kParallelBytes) {
		unsigned cores = std::max(1u, std::thread::hardware_concurrency());
		size_t helpers = std::min<size_t>({jobs_.size() - 1, cores - 1, kMaxThreads - 1});
		try {
			for (size_t i = 0; i < helpers; i++)
				threads.emplace_back(work);
		} catch (const std::exception &) {
			// Fewer threads, or none: the rest is done here.
		}
	}
	work();
	for (std::thread &t : threads)
		t.join();
	failed_.clear();
	for (Job &job : jobs_) {
		job.lines.flush();
		if (!section_inflated(job.section, job.name.c_str(), job.ok))
			failed_.push_back(job.section); // within the room defer made
	}
	jobs_.clear();
	return failed_;
}

} // namespace vxi::dwarf
