// The interface of libvesmar: the context (the policy directory, opened
// once and checked), and the query that puts its checks in a fixed order.

#include "libvesmar.h"
#include "internal.h"

#include <sys/stat.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct libvesmar_context {
	int dirfd;              // the policy directory, as checked
	char *dir;              // its name, for messages
	vesmar_bus_fn bus;      // loaded on the first query with a bus name
};

namespace {

// A privilege name becomes part of a file name, so only a safe alphabet
// passes, and never a leading '.' or '-'; 245 leaves room for the suffix
// ".privilege" within a file name of 255 bytes.
bool
valid_privilege(const char *name)
{
	size_t n = 0;
	for (const char *p = name; *p != '\0'; p++, n++) {
		char c = *p;
		bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
		    (c >= '0' && c <= '9') || c == '_' || ((c == '.' || c == '-') && n > 0);
		if (!ok || n >= 245)
			return false;
	}
	return n > 0;
}

// The bus client links GIO, which costs a query without a bus name far
// more than all its other work; so it is a module of its own beside this
// library, found from this library's own file and loaded only when needed.
vesmar_bus_fn
load_bus()
{
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&libvesmar_new_context), &info) == 0 ||
	    info.dli_fname == nullptr) {
		g_debug("cannot find the file of libvesmar itself");
		return nullptr;
	}
	char *dir = g_path_get_dirname(info.dli_fname);
	char *path = g_build_filename(dir, VESMAR_BUS_MODULE, nullptr);
	g_free(dir);
	// Never unloaded: GIO registers types that cannot be taken back.
	void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
	vesmar_bus_fn fn = nullptr;
	if (module == nullptr)
		g_debug("%s", dlerror());
	else if ((fn = reinterpret_cast<vesmar_bus_fn>(dlsym(module, VESMAR_BUS_SYMBOL))) == nullptr)
		g_debug("%s: no %s", path, VESMAR_BUS_SYMBOL);
	g_free(path);
	return fn;
}

int
query(libvesmar_context *ctx, const char *bus_name, const char *user,
    const char *privilege, const char *resource, int *allowed)
{
	if (ctx == nullptr)
		return RESULT_INVALID_CONTEXT;
	if (privilege == nullptr || !valid_privilege(privilege)) {
		char *shown = privilege != nullptr ? g_strescape(privilege, nullptr) : nullptr;
		g_debug("invalid privilege name \"%s\"", shown != nullptr ? shown : "(null)");
		g_free(shown);
		return RESULT_NO_SUCH_PRIVILEGE;
	}
	vesmar_identity id;
	vesmar_lookup found = user != nullptr ? vesmar_identity_lookup(user, &id) : VESMAR_NOT_FOUND;
	if (found != VESMAR_FOUND) {
		if (found == VESMAR_NOT_FOUND)
			g_debug("no user %s", user != nullptr ? user : "(null)");
		return found == VESMAR_NOT_FOUND ? RESULT_NO_SUCH_USER : RESULT_ERROR;
	}

	char *data = nullptr;
	size_t length = 0;
	int r = vesmar_policy_read(ctx->dirfd, privilege, &data, &length);
	if (r != RESULT_OK) {
		vesmar_identity_clear(&id);
		return r;
	}
	char *file = g_strdup_printf("%s/%s.privilege", ctx->dir, privilege);
	vesmar_policy *policy = vesmar_policy_parse(data, length, file);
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
			    bus_name, unsigned(uid), id.name, unsigned(id.uid));
			r = RESULT_NOT_PRIVILEGED;
		}
	}
	if (r == RESULT_OK) {
		if (vesmar_identity_groups(&id) != VESMAR_FOUND)
			r = RESULT_ERROR;
		else
			r = vesmar_decide(vesmar_policy_rules(policy, resource), &id, allowed, file);
	}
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
	// Ignored when the process runs with raised privileges, whose caller
	// must not choose the policy.
	const char *dir = secure_getenv("VESMAR_POLICY_DIR");
	if (dir == nullptr)
		dir = VESMAR_DEFAULT_POLICY_DIR;
	// Only searched, never listed: a directory that others may search
	// but not read serves as well.
	int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		g_debug("policy directory %s: %s", dir, g_strerror(e));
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
	const char *unsafe = nullptr;
	if (st.st_uid != 0 && st.st_uid != geteuid())
		unsafe = "owned by neither root nor the effective user";
	else if (st.st_mode & (S_IWGRP | S_IWOTH))
		unsafe = "writable by group or others";
	if (unsafe != nullptr) {
		g_debug("policy directory %s: %s", dir, unsafe);
		close(fd);
		errno = EPERM;
		return nullptr;
	}
	libvesmar_context *ctx = g_new0(libvesmar_context, 1);
	ctx->dirfd = fd;
	ctx->dir = g_strdup(dir);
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
