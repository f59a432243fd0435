// The identifier of one load: eight random bytes, then eight derived from
// the dump's time stamp, so two loads of one file share the second half.
#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <cstdlib>

#include "minidump/minidump.h"

bool minidump_uuid_string(minidump *dump, uint8_t uuid[16])
{
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n;
	do
		n = read(fd, uuid, 8);
	while (n < 0 && errno == EINTR);
	close(fd);
	if (n != 8)
		return false;
	srand(dump->header.TimeDateStamp);
	int r = rand();
	for (int k = 0; k < 8; k++)
		uuid[8 + k] = static_cast<uint8_t>(static_cast<unsigned>(r) >> k);
	return true;
}
