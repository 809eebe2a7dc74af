// Arbitrary bytes as the policy file of one privilege, asked through the
// library's interface for a few users and resources. Each answer must be
// one of the result codes with the out-values set as the interface says,
// a user must get the same answer by name as by numeric id, and a resource
// that is not UTF-8 gets an error.

#include "libvesmar.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char dir[] = "/tmp/vesmar-fuzz.XXXXXX";
char file[sizeof dir + 32];

void
cleanup()
{
	unlink(file);
	rmdir(dir);
}

int
ask(libvesmar_context *ctx, const char *user, const char *resource)
{
	int allowed = 7, second = 7;
	void *reserved = &allowed;
	int r = libvesmar_is_uid_allowed_for_privilege(ctx, nullptr, user, "p", resource,
	    &allowed, &second, &reserved);
	if (r < RESULT_OK || r > RESULT_NO_SUCH_USER || second != 0 || reserved != nullptr ||
	    (allowed != 0 && (allowed != 1 || r != RESULT_OK)))
		abort();
	// A refusal by the file itself comes before anything about the user.
	if (r == RESULT_NO_SUCH_PRIVILEGE || r == RESULT_NO_SUCH_USER || r == RESULT_INVALID_CONTEXT)
		abort();
	return r * 2 + allowed;
}

}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	if (mkdtemp(dir) == nullptr || chmod(dir, 0755) < 0) {
		perror("mkdtemp");
		exit(1);
	}
	snprintf(file, sizeof file, "%s/p.privilege", dir);
	setenv("VESMAR_POLICY_DIR", dir, 1);
	atexit(cleanup);
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, data, size) != ssize_t(size)) {
		perror(file);
		exit(1);
	}
	close(fd);
	libvesmar_context *ctx = libvesmar_new_context(nullptr);
	if (ctx == nullptr)
		abort();
	static const char *const resources[] = {nullptr, "", "/srv/x/y", "disk1",
	    "\xc3\xa4\xc3\xb6*?", "a\xcc\x88" "bxbc"};
	for (const char *resource : resources) {
		if (ask(ctx, "root", resource) != ask(ctx, "0", resource))
			abort();
		if (ask(ctx, "nobody", resource) != ask(ctx, "65534", resource))
			abort();
	}
	// A resource that is not UTF-8 has no answer, whatever the file says.
	static const char *const not_utf8[] = {"db1\x80", "\xff", "a\xc3"};
	for (const char *resource : not_utf8)
		if (ask(ctx, "root", resource) != RESULT_ERROR * 2)
			abort();
	libvesmar_free_context(ctx);
	return 0;
}
