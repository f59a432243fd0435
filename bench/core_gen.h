// Writes a synthetic ELF core: one note segment of many small notes and one
// memory segment of the given size that occupies no disk blocks (the file
// is sparse past the notes).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline void put(std::vector<uint8_t> &b, const void *p, size_t n)
{
	const auto *c = static_cast<const uint8_t *>(p);
	b.insert(b.end(), c, c + n);
}

template <typename T>
void put(std::vector<uint8_t> &b, T v)
{
	put(b, &v, sizeof(v));
}

// A note named "CORE" with a 32-byte descriptor.
inline void put_note(std::vector<uint8_t> &b, uint32_t type)
{
	put<uint32_t>(b, 5);
	put<uint32_t>(b, 32);
	put<uint32_t>(b, type);
	put(b, "CORE\0\0\0", 8);
	std::vector<uint8_t> desc(32, static_cast<uint8_t>(type));
	put(b, desc.data(), desc.size());
}

inline bool write_sparse_core(const std::string &path, uint64_t memory_size, unsigned notes)
{
	std::vector<uint8_t> note_data;
	for (unsigned i = 0; i < notes; i++)
		put_note(note_data, 0x100 + i % 7);
	const uint64_t phoff = 64, phnum = 2;
	const uint64_t note_off = phoff + phnum * 56;
	const uint64_t load_off = (note_off + note_data.size() + 4095) & ~uint64_t(4095);

	std::vector<uint8_t> b;
	put(b, "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16);
	put<uint16_t>(b, 4);   // ET_CORE
	put<uint16_t>(b, 62);  // EM_X86_64
	put<uint32_t>(b, 1);
	put<uint64_t>(b, 0);   // e_entry
	put<uint64_t>(b, phoff);
	put<uint64_t>(b, 0);   // e_shoff
	put<uint32_t>(b, 0);
	put<uint16_t>(b, 64);
	put<uint16_t>(b, 56);
	put<uint16_t>(b, static_cast<uint16_t>(phnum));
	put<uint16_t>(b, 64);
	put<uint16_t>(b, 0);
	put<uint16_t>(b, 0);
	// PT_NOTE
	put<uint32_t>(b, 4);
	put<uint32_t>(b, 0);
	put<uint64_t>(b, note_off);
	put<uint64_t>(b, 0);
	put<uint64_t>(b, 0);
	put<uint64_t>(b, note_data.size());
	put<uint64_t>(b, 0);
	put<uint64_t>(b, 4);
	// PT_LOAD: the memory image, all in the file but never written
	put<uint32_t>(b, 1);
	put<uint32_t>(b, 6);
	put<uint64_t>(b, load_off);
	put<uint64_t>(b, 0x7f0000000000);
	put<uint64_t>(b, 0);
	put<uint64_t>(b, memory_size);
	put<uint64_t>(b, memory_size);
	put<uint64_t>(b, 4096);
	put(b, note_data.data(), note_data.size());

	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	bool ok = write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()) &&
	    ftruncate(fd, static_cast<off_t>(load_off + memory_size)) == 0;
	return close(fd) == 0 && ok;
}

} // namespace bench
