/*
 * Starts a pthread with the requested stack size and runs fn on it by passing fn's address through
 * the void* argument. It joins the thread before returning, so the reference stays valid for the
 * thread's whole life.
 */
#include "small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace vxi::test {

bool on_small_stack(const std::function<void()> &fn, size_t stack)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	int rc = pthread_attr_setstacksize(&attr, stack);
	pthread_t thread;
	if (rc == 0)
		rc = pthread_create(
		    &thread, &attr,
		    [](void *arg) -> void * {
			    (*static_cast<const std::function<void()> *>(arg))();
			    return nullptr;
		    },
		    const_cast<std::function<void()> *>(&fn));
	pthread_attr_destroy(&attr);
	if (rc != 0) {
		ADD_FAILURE() << "cannot start a thread with a " << stack << "-byte stack: " << rc;
		return false;
	}
	pthread_join(thread, nullptr);
	return true;
}

} // namespace vxi::test
