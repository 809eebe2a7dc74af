// A user as the policy sees it: uid and name, and the ids of its primary
// and supplementary groups; a group named in a rule is looked up by its
// name, so that groups sharing an id are each found.

#include "internal.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The _r lookups answer "none" with a null result and 0, or with one of
// the errors that some NSS modules give for a missing entry; anything
// else is a failure of the database itself.
vesmar_lookup
outcome(int rc, bool found)
{
	if (found)
		return VESMAR_FOUND;
	if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
		return VESMAR_NOT_FOUND;
	return VESMAR_LOOKUP_FAILED;
}

size_t
initial_size(int name)
{
	long n = sysconf(name);
	return n > 0 ? size_t(n) : 4096;
}

// Calls lookup (one of the _r functions) with a buffer that grows until
// the entry fits; the buffer is the caller's to free.
template <typename Lookup>
int
with_buffer(int size_name, char **buf, Lookup lookup)
{
	size_t size = initial_size(size_name);
	*buf = static_cast<char *>(g_malloc(size));
	int rc;
	while ((rc = lookup(*buf, size)) == ERANGE) {
		size *= 2;
		*buf = static_cast<char *>(g_realloc(*buf, size));
	}
	return rc;
}

vesmar_lookup
user_by(const char *name, uid_t uid, vesmar_identity *id)
{
	struct passwd pw, *result = nullptr;
	char *buf;
	int rc = with_buffer(_SC_GETPW_R_SIZE_MAX, &buf, [&](char *b, size_t size) {
		return name != nullptr ? getpwnam_r(name, &pw, b, size, &result)
				       : getpwuid_r(uid, &pw, b, size, &result);
	});
	vesmar_lookup r = outcome(rc, result != nullptr);
	if (r == VESMAR_FOUND) {
		id->uid = pw.pw_uid;
		id->name = g_strdup(pw.pw_name);
		id->primary = pw.pw_gid;
	} else if (r == VESMAR_LOOKUP_FAILED) {
		g_debug("user database: %s", g_strerror(rc));
	}
	g_free(buf);
	return r;
}

}

bool
vesmar_numeric(const char *entry, unsigned long long *v)
{
	const char *p = entry;
	while (*p >= '0' && *p <= '9')
		p++;
	if (p == entry || *p != '\0')
		return false;
	errno = 0;
	*v = strtoull(entry, nullptr, 10);  // ULLONG_MAX when it overflows
	return true;
}

vesmar_lookup
vesmar_identity_lookup(const char *user, vesmar_identity *id)
{
	memset(id, 0, sizeof *id);
	vesmar_lookup r = user_by(user, 0, id);
	if (r != VESMAR_NOT_FOUND)
		return r;
	unsigned long long v;
	// An id too large for uid_t, or (uid_t)-1, names nobody.
	if (!vesmar_numeric(user, &v) || v >= static_cast<uid_t>(-1))
		return VESMAR_NOT_FOUND;
	return user_by(nullptr, uid_t(v), id);
}

void
vesmar_identity_groups(vesmar_identity *id)
{
	if (id->n_groups > 0)
		return;
	// getgrouplist reports no failure of its own: a group database that
	// cannot be read yields the primary group alone.
	int n = 32;
	gid_t *gids = g_new(gid_t, n);
	for (;;) {
		int want = n;
		if (getgrouplist(id->name, id->primary, gids, &want) >= 0) {
			n = want;
			break;
		}
		// Too small: want now holds the number needed.
		n = want > n ? want : n * 2;
		gids = g_renew(gid_t, gids, n);
	}
	// The primary group first; getgrouplist lists it too.
	id->gids = g_new(gid_t, size_t(n) + 1);
	id->gids[0] = id->primary;
	size_t count = 1;
	for (int i = 0; i < n; i++)
		if (gids[i] != id->primary)
			id->gids[count++] = gids[i];
	g_free(gids);
	id->n_groups = count;
}

vesmar_lookup
vesmar_identity_groups_named(const vesmar_identity *id, gid_t *missing)
{
	for (size_t i = 0; i < id->n_groups; i++) {
		struct group gr, *result = nullptr;
		char *buf;
		int rc = with_buffer(_SC_GETGR_R_SIZE_MAX, &buf, [&](char *b, size_t size) {
			return getgrgid_r(id->gids[i], &gr, b, size, &result);
		});
		g_free(buf);
		vesmar_lookup r = outcome(rc, result != nullptr);
		if (r == VESMAR_LOOKUP_FAILED)
			g_debug("group database: %s", g_strerror(rc));
		if (r != VESMAR_FOUND) {
			*missing = id->gids[i];
			return r;
		}
	}
	return VESMAR_FOUND;
}

vesmar_lookup
vesmar_user_entry(const char *entry, uid_t *uid, int *error)
{
	unsigned long long v;
	if (vesmar_numeric(entry, &v)) {
		// An id too large for uid_t stands for (uid_t)-1, which is
		// nobody's: no user is resolved to it.
		*uid = v < static_cast<uid_t>(-1) ? uid_t(v) : static_cast<uid_t>(-1);
		return VESMAR_FOUND;
	}
	struct passwd pw, *result = nullptr;
	char *buf;
	int rc = with_buffer(_SC_GETPW_R_SIZE_MAX, &buf, [&](char *b, size_t size) {
		return getpwnam_r(entry, &pw, b, size, &result);
	});
	vesmar_lookup r = outcome(rc, result != nullptr);
	if (r == VESMAR_FOUND)
		*uid = pw.pw_uid;
	else if (r == VESMAR_LOOKUP_FAILED)
		*error = rc;
	g_free(buf);
	return r;
}

vesmar_lookup
vesmar_group_entry(const char *entry, const vesmar_identity *id, bool *member, int *error)
{
	unsigned long long v;
	bool by_id = vesmar_numeric(entry, &v);
	if (by_id && v >= static_cast<gid_t>(-1)) {
		// Too large for a group id, or (gid_t)-1: certainly nobody's.
		*member = false;
		return VESMAR_FOUND;
	}
	struct group gr, *result = nullptr;
	char *buf;
	int rc = with_buffer(_SC_GETGR_R_SIZE_MAX, &buf, [&](char *b, size_t size) {
		return by_id ? getgrgid_r(gid_t(v), &gr, b, size, &result)
			     : getgrnam_r(entry, &gr, b, size, &result);
	});
	vesmar_lookup r = outcome(rc, result != nullptr);
	if (r == VESMAR_FOUND && id != nullptr) {
		*member = false;
		for (size_t i = 0; i < id->n_groups && !*member; i++)
			*member = id->gids[i] == gr.gr_gid;
		for (char **m = gr.gr_mem; m != nullptr && *m != nullptr && !*member; m++)
			*member = strcmp(*m, id->name) == 0;
	} else if (r == VESMAR_LOOKUP_FAILED) {
		*error = rc;
	}
	g_free(buf);
	return r;
}

void
vesmar_identity_clear(vesmar_identity *id)
{
	g_free(id->gids);
	g_free(id->name);
	memset(id, 0, sizeof *id);
}
