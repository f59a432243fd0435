// The library's MT19937-64 generator and its seed from /dev/urandom.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "vx/internal/log.h"
#include "vx/vx.h"

namespace {

// Number of 64-bit words of generator state. kMiddle is the offset of the word mixed in when each
// word is regenerated.
constexpr int kWords = 312;
constexpr int kMiddle = 156;
constexpr uint64_t kMatrix = 0xB5026F5AA96619E9ULL;
// The two masks are complementary, so each regenerated word takes its upper bits from word i and
// the rest from word i + 1.
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ULL;
constexpr uint64_t kLower = 0x7FFFFFFFULL;

struct {
	uint64_t mt[kWords];
	int index = kWords; // unseeded: all-zero words, so every draw is 0
} state;

// Renews all kWords words in place. The indices wrap modulo kWords, so the last words mix in words
// already renewed in this pass.
void regenerate()
{
	for (int i = 0; i < kWords; i++) {
		uint64_t x = (state.mt[i] & kUpper) | (state.mt[(i + 1) % kWords] & kLower);
		uint64_t xa = x >> 1;
		if (x & 1)
			xa ^= kMatrix;
		state.mt[i] = state.mt[(i + kMiddle) % kWords] ^ xa;
	}
	state.index = 0;
}

} // namespace

// Fills the whole state from seed, each word from the one before it and its index. The state is
// then marked used up, so the first draw regenerates.
void vx_misc_init_rand_state(uint64_t seed)
{
	state.mt[0] = seed;
	for (int i = 1; i < kWords; i++) {
		uint64_t w = state.mt[i - 1];
		state.mt[i] = 6364136223846793005ULL * (w ^ (w >> 62)) + static_cast<uint64_t>(i);
	}
	state.index = kWords;
}

// All callers share the one state. Each draw takes the next word and tempers it, regenerating
// after every kWords draws.
uint64_t vx_misc_rand64(void)
{
	if (state.index == kWords)
		regenerate();
	uint64_t x = state.mt[state.index++];
	x ^= (x >> 29) & 0x5555555555555555ULL;
	x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
	x ^= (x << 37) & 0xFFF7EEE000000000ULL;
	x ^= x >> 43;
	return x;
}

// Retries short reads and EINTR. End of file, or EAGAIN once some bytes are in, stops the loop and
// still returns true, leaving the rest of *seed as it was.
bool vx_misc_get_rand_seed(uint64_t *seed)
{
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vx_log_error("failed to open /dev/urandom: %s", vx_strerror(errno));
		return false;
	}
	auto *bytes = reinterpret_cast<unsigned char *>(seed);
	size_t filled = 0;
	while (filled < sizeof(*seed)) {
		ssize_t r = read(fd, bytes + filled, sizeof(*seed) - filled);
		if (r > 0) {
			filled += static_cast<size_t>(r);
			continue;
		}
		if (r == 0)
			break;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN && filled > 0)
			break;
		vx_log_error("failed to read /dev/urandom: %s", vx_strerror(errno));
		close(fd);
		return false;
	}
	// A failed close is only logged, because the seed has already been read.
	if (close(fd) != 0)
		vx_log_warning("failed to close /dev/urandom: %s", vx_strerror(errno));
	return true;
}
