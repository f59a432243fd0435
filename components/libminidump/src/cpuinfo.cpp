// /proc/cpuinfo records from the LinuxCpuInfo stream.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytes.h"

namespace {

std::string_view trim_right(std::string_view s)
{
	// Only spaces and tabs are removed. Keys in this stream carry tab padding before the colon.
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// One "key : value" line into the record.
void apply(breakpad_cpuinfo &r, std::string_view key, std::string_view value)
{
	std::string v(value);
	// Numeric fields take the leading decimal digits. A value with none, or an empty value, yields
	// 0.
	unsigned long n = strtoul(v.c_str(), nullptr, 10);
	// Keys match by prefix, so tab padding after a key still matches. Order matters where one key
	// prefixes another, which is why "fpu_exception" is tested before "fpu".
	auto is = [&](std::string_view k) { return key.substr(0, k.size()) == k; };
	if (is("processor"))
		r.processor = static_cast<uint8_t>(n);
	else if (is("vendor_id"))
		md::copy_text(r.vendor, sizeof(r.vendor), value);
	else if (is("cpu family"))
		r.family = static_cast<uint8_t>(n);
	else if (is("model name"))
		md::copy_text(r.model_name, sizeof(r.model_name), value);
	else if (trim_right(key) == "model")
		r.model = static_cast<uint8_t>(n);
	else if (is("stepping"))
		r.stepping = static_cast<uint8_t>(n);
	else if (is("microcode"))
		r.microcode = static_cast<uint8_t>(n);
	else if (is("mhz") || is("cpu MHz")) // the kernel writes "cpu MHz"
		r.mhz = strtof(v.c_str(), nullptr);
	else if (is("cache size"))
		r.cache_size = static_cast<uint32_t>(n);
	else if (is("physical id"))
		r.physical_id = static_cast<uint8_t>(n);
	else if (is("siblings"))
		r.siblings = static_cast<uint8_t>(n);
	else if (is("core id"))
		r.core_id = static_cast<uint8_t>(n);
	else if (is("cpu cores"))
		r.cpu_cores = static_cast<uint8_t>(n);
	else if (is("apicid"))
		r.apicid = static_cast<uint8_t>(n);
	else if (is("fpu_exception"))
		r.fpu_exception = value == "yes";
	else if (is("fpu"))
		r.fpu = value == "yes";
	else if (is("cpuid level"))
		r.cpuid_level = static_cast<uint8_t>(n);
	else if (is("wp"))
		r.wp = value == "yes";
	else if (is("bogomips"))
		r.bogomips = strtof(v.c_str(), nullptr);
	else if (is("clflush size"))
		r.clflush_size = static_cast<uint16_t>(n);
	else if (is("cache_alignment"))
		r.cache_alignment = static_cast<uint16_t>(n);
}

} // namespace

bool minidump_cpuinfo_stat(const minidump *dump, breakpad_cpuinfo **records, size_t *count)
{
	*records = nullptr;
	*count = 0;
	if (dump->breakpad.cpuinfo == nullptr)
		return false;
	minidump_procfile_iterator it;
	minidump_procfile_iterator_init(&it, dump, LINUX_CPUINFO);
	breakpad_cpuinfo *list = nullptr;
	size_t n = 0;
	bool open = false; // a record is being filled
	const char *line;
	minidump_iterator_res r;
	auto give_up = [&] {
		minidump_procfile_iterator_deinit(&it);
		free(list);
		return false;
	};
	// A blank line closes the current record, and the next non-blank line opens a new one. Runs of
	// blank lines therefore create no empty records.
	while ((r = minidump_procfile_iterator_next(&it, &line)) == MINIDUMP_ITER_OK) {
		std::string_view l(line);
		if (l.empty()) {
			open = false;
			continue;
		}
		size_t colon = l.find(':');
		// A non-empty line without a colon fails the whole parse and frees every record gathered
		// so far.
		if (colon == l.npos)
			return give_up();
		if (!open) {
			// The array grows by one record each time a record opens. If realloc fails, the old
			// block is still held in list and is freed by give_up.
			auto *grown = static_cast<breakpad_cpuinfo *>(realloc(list, (n + 1) * sizeof(*list)));
			if (grown == nullptr)
				return give_up();
			list = grown;
			list[n++] = breakpad_cpuinfo{};
			open = true;
		}
		// The value starts two characters after the colon, when the line
		// reaches that far.
		std::string_view value = colon + 2 <= l.size() ? l.substr(colon + 2) : std::string_view{};
		// A line such as "cpu cores\t: 4" splits into the key "cpu cores\t" and the value "4".
		apply(list[n - 1], l.substr(0, colon), value);
	}
	if (r == MINIDUMP_ITER_ERROR)
		return give_up();
	*records = list;
	*count = n;
	return true;
}

void minidump_cpuinfo_free(breakpad_cpuinfo *records, size_t count)
{
	(void)count;
	// The count is unused because all records live in one allocation.
	free(records);
}
