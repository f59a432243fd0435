// Debug sections inflated together: the sections a DWARF object maps are
// deferred while it maps them, then inflated on as many threads as there
// are sections (at most the machine's cores), the largest first.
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
	return open_batch;
}

bool InflateBatch::defer(vx_dwarf_section *section, const char *name, vxi::Cursor input, uint8_t *out, size_t out_size)
{
	try {
		jobs_.push_back(Job{section, name, input, out, out_size});
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

void InflateBatch::run(std::vector<vx_dwarf_section *> &failed)
{
	std::vector<Job *> order;
	size_t total = 0;
	try {
		for (Job &job : jobs_) {
			order.push_back(&job);
			total += job.input.remaining();
		}
	} catch (const std::bad_alloc &) {
		order.clear();
		total = 0;
		for (Job &job : jobs_)
			job.ok = inflate_into(job.input, job.out, job.out_size, job.lines);
	}
	std::sort(order.begin(), order.end(),
	    [](const Job *a, const Job *b) { return a->input.remaining() > b->input.remaining(); });
	std::atomic<size_t> next{0};
	auto work = [&] {
		for (size_t i; (i = next.fetch_add(1)) < order.size();)
			order[i]->ok = inflate_into(order[i]->input, order[i]->out, order[i]->out_size, order[i]->lines);
	};
	std::vector<std::thread> threads;
	if (order.size() > 1 && total >= kParallelBytes) {
		unsigned cores = std::max(1u, std::thread::hardware_concurrency());
		size_t helpers = std::min<size_t>({order.size() - 1, cores - 1, kMaxThreads - 1});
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
	for (Job &job : jobs_) {
		job.lines.flush();
		if (!section_inflated(job.section, job.name.c_str(), job.ok)) {
			try {
				failed.push_back(job.section);
			} catch (const std::bad_alloc &) {
			}
		}
	}
	jobs_.clear();
}

} // namespace vxi::dwarf
