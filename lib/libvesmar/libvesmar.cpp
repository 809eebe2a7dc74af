// The interface of libvesmar: the context (the policy directory, opened
// once and checked), and the query that puts its checks in a fixed order.

#include "libvesmar.h"
#include "internal.h"

#include "beside.h"

#include <sys/stat.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct libvesmar_context {
	int dirfd;              // the policy directory, as checked
	char *dir;              // its name, escaped for messages
	vesmar_bus_fn bus;      // loaded on the first query with a bus name
};

namespace {

// The bus client links GIO, which costs a query without a bus name far
// more than all its other work; so it is a module of its own in the
// directory vrax beside this library, loaded only when needed.
vesmar_bus_fn
load_bus()
{
	char path[PATH_MAX];
	if (!vrax::beside_library(VESMAR_BUS_MODULE, path, sizeof path)) {
		g_debug("the place of libvesmar itself is not known");
		return nullptr;
	}
	// Never unloaded: GIO registers types that cannot be taken back.
	void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
	vesmar_bus_fn fn = nullptr;
	if (module == nullptr)
		g_debug("%s", shown(dlerror()).c_str());
	else if ((fn = reinterpret_cast<vesmar_bus_fn>(dlsym(module, VESMAR_BUS_SYMBOL))) == nullptr)
		g_debug("%s: no %s", shown(path).c_str(), VESMAR_BUS_SYMBOL);
	return fn;
}

int
query(libvesmar_context *ctx, const char *bus_name, const char *user,
    const char *privilege, const char *resource, int *allowed)
{
	if (ctx == nullptr)
		return RESULT_INVALID_CONTEXT;
	if (privilege == nullptr || !vesmar_valid_privilege(privilege)) {
		g_debug("invalid privilege name \"%s\"", shown(privilege).c_str());
		return RESULT_NO_SUCH_PRIVILEGE;
	}
	vesmar_identity id;
	vesmar_lookup found = user != nullptr ? vesmar_identity_lookup(user, &id) : VESMAR_NOT_FOUND;
	if (found != VESMAR_FOUND) {
		if (found == VESMAR_NOT_FOUND)
			g_debug("no user %s", shown(user).c_str());
		return found == VESMAR_NOT_FOUND ? RESULT_NO_SUCH_USER : RESULT_ERROR;
	}

	// The directory was safe when the context was made; it must still be,
	// or the files in it may have been replaced by anyone.
	struct stat st;
	const char *unsafe =
	    fstat(ctx->dirfd, &st) < 0 ? g_strerror(errno) : vesmar_unsafe_directory(st);
	if (unsafe != nullptr) {
		g_debug("policy directory %s: %s", ctx->dir, unsafe);
		vesmar_identity_clear(&id);
		return RESULT_ERROR;
	}
	char *data = nullptr;
	size_t length = 0;
	char *name = g_strconcat(privilege, VESMAR_POLICY_SUFFIX, nullptr);
	int r = vesmar_policy_read(ctx->dirfd, name, name, &data, &length, &vesmar_debug);
	g_free(name);
	if (r != RESULT_OK) {
		vesmar_identity_clear(&id);
		return r;
	}
	char *file = g_strdup_printf("%s/%s%s", ctx->dir, privilege, VESMAR_POLICY_SUFFIX);
	vesmar_policy *policy = vesmar_policy_parse(data, length, file, &vesmar_debug);
	g_free(data);
	if (policy == nullptr) {
		g_free(file);
		vesmar_identity_clear(&id);
		return RESULT_ERROR;
	}

	if (bus_name != nullptr) {
		if (ctx->bus == nullptr)
			ctx->bus = load_bus();
		guint32 uid = 0;
		if (ctx->bus == nullptr || ctx->bus(bus_name, &uid) < 0) {
			r = RESULT_ERROR;
		} else if (uid != id.uid) {
			g_debug("bus connection %s belongs to uid %u, not to %s (uid %u)",
			    shown(bus_name).c_str(), unsigned(uid), shown(id.name).c_str(),
			    unsigned(id.uid));
			r = RESULT_NOT_PRIVILEGED;
		}
	}
	// Patterns and resources are compared as UTF-8 text.
	if (r == RESULT_OK && resource != nullptr && !g_utf8_validate(resource, -1, nullptr)) {
		g_debug("resource %s: not UTF-8 text", shown(resource).c_str());
		r = RESULT_ERROR;
	}
	if (r == RESULT_OK)
		r = vesmar_decide(vesmar_policy_rules(policy, resource), &id, allowed, file);
	g_free(file);
	vesmar_policy_free(policy);
	vesmar_identity_clear(&id);
	return r;
}

}

libvesmar_context *
libvesmar_new_context(void *reserved)
{
	if (reserved != nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	const char *dir = vesmar_policy_dir();
	// Only searched, never listed: a directory that others may search
	// but not read serves as well.
	int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		g_debug("policy directory %s: %s", shown(dir).c_str(), g_strerror(e));
		errno = e;
		return nullptr;
	}
	struct stat st;
	if (fstat(fd, &st) < 0) {
		int e = errno;
		close(fd);
		errno = e;
		return nullptr;
	}
	const char *unsafe = vesmar_unsafe_directory(st);
	if (unsafe != nullptr) {
		g_debug("policy directory %s: %s", shown(dir).c_str(), unsafe);
		close(fd);
		errno = EPERM;
		return nullptr;
	}
	libvesmar_context *ctx = g_new0(libvesmar_context, 1);
	ctx->dirfd = fd;
	ctx->dir = vesmar_escape(dir);
	return ctx;
}

int
libvesmar_is_uid_allowed_for_privilege(libvesmar_context *ctx, const char *bus_name,
    const char *user, const char *privilege, const char *resource, int *is_allowed,
    int *needs_auth, void **reserved)
{
	int allowed = 0;
	int r = query(ctx, bus_name, user, privilege, resource, &allowed);
	if (r != RESULT_OK)
		allowed = 0;
	if (is_allowed != nullptr)
		*is_allowed = allowed;
	if (needs_auth != nullptr)
		*needs_auth = 0;
	if (reserved != nullptr)
		*reserved = nullptr;
	return r;
}

int
libvesmar_free_context(libvesmar_context *ctx)
{
	if (ctx == nullptr)
		return RESULT_INVALID_CONTEXT;
	close(ctx->dirfd);
	g_free(ctx->dir);
	g_free(ctx);
	return RESULT_OK;
}
