// Synthetic minidumps written once per test program by gen_minidump.py,
// loaded from memory or from their file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "minidump/minidump.h"

namespace md_test {

inline const vxi::test::TempDir &generated()
{
	static vxi::test::TempDir dir;
	static bool made = false;
	if (!made) {
		// The generator sits beside this header.
		std::string gen = (std::filesystem::path(__FILE__).parent_path() / "gen_minidump.py").string();
		auto r = vxi::test::run("python3 " + vxi::test::quote(gen) + " " + vxi::test::quote(dir.path().string()));
		EXPECT_EQ(r.status, 0) << r.err;
		made = true;
	}
	return dir;
}

inline std::string path_of(const std::string &name)
{
	return (generated() / (name + ".dmp")).string();
}

// The bytes of a case, kept alive for the whole program.
inline const std::vector<uint8_t> &bytes_of(const std::string &name)
{
	static std::map<std::string, std::vector<uint8_t>> cache;
	auto it = cache.find(name);
	if (it == cache.end())
		it = cache.emplace(name, vxi::test::read_file(path_of(name))).first;
	return it->second;
}

// A model loaded from memory. As a memory load's callers do, it is
// dropped without minidump_unload: the buffer's owner frees the buffer, and
// a leak of anything else shows under LeakSanitizer.
struct Loaded {
	minidump dump{};
	minidump_error error{};
	bool ok = false;
	explicit Loaded(const std::string &name)
	{
		const auto &b = bytes_of(name);
		ok = minidump_load(nullptr, b.data(), &dump, b.size(), FROM_MEMORY, &error);
	}
	Loaded(const void *data, size_t size)
	{
		ok = minidump_load(nullptr, data, &dump, size, FROM_MEMORY, &error);
	}
	Loaded(const Loaded &) = delete;
	Loaded &operator=(const Loaded &) = delete;
	std::string message() const { return error.message ? error.message : ""; }
};

} // namespace md_test
