// A user as the policy sees it: uid and name, the primary group and the
// supplementary groups from the group database, each by id and by name.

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

vesmar_lookup
user_by(const char *name, uid_t uid, vesmar_identity *id)
{
	size_t size = initial_size(_SC_GETPW_R_SIZE_MAX);
	char *buf = static_cast<char *>(g_malloc(size));
	struct passwd pw, *result = nullptr;
	int rc;
	while ((rc = name != nullptr ? getpwnam_r(name, &pw, buf, size, &result)
	                             : getpwuid_r(uid, &pw, buf, size, &result)) == ERANGE) {
		size *= 2;
		buf = static_cast<char *>(g_realloc(buf, size));
	}
	vesmar_lookup r = outcome(rc, result != nullptr);
	if (r == VESMAR_FOUND) {
		id->uid = pw.pw_uid;
		id->name = g_strdup(pw.pw_name);
		id->n_groups = 1;
		id->gids = g_new(gid_t, 1);
		id->gids[0] = pw.pw_gid;
		id->group_names = nullptr;
	} else if (r == VESMAR_LOOKUP_FAILED) {
		g_debug("user database: %s", g_strerror(rc));
	}
	g_free(buf);
	return r;
}

}

vesmar_lookup
vesmar_identity_lookup(const char *user, vesmar_identity *id)
{
	memset(id, 0, sizeof *id);
	vesmar_lookup r = user_by(user, 0, id);
	if (r != VESMAR_NOT_FOUND)
		return r;
	const char *p = user;
	while (*p >= '0' && *p <= '9')
		p++;
	if (p == user || *p != '\0')
		return VESMAR_NOT_FOUND;
	errno = 0;
	unsigned long long v = strtoull(user, nullptr, 10);
	// An id too large for uid_t, or (uid_t)-1, names nobody.
	if (errno != 0 || v >= static_cast<uid_t>(-1))
		return VESMAR_NOT_FOUND;
	return user_by(nullptr, uid_t(v), id);
}

vesmar_lookup
vesmar_identity_groups(vesmar_identity *id)
{
	int n = 32;
	gid_t *gids = g_new(gid_t, n);
	for (;;) {
		int want = n;
		if (getgrouplist(id->name, id->gids[0], gids, &want) >= 0) {
			n = want;
			break;
		}
		// Too small: want now holds the number needed.
		n = want > n ? want : n * 2;
		gids = g_renew(gid_t, gids, n);
	}
	// The primary group stays first; getgrouplist lists it too.
	size_t count = 1;
	gid_t primary = id->gids[0];
	id->gids = g_renew(gid_t, id->gids, size_t(n) + 1);
	for (int i = 0; i < n; i++)
		if (gids[i] != primary)
			id->gids[count++] = gids[i];
	g_free(gids);
	id->n_groups = count;
	id->group_names = g_new0(char *, count);

	size_t size = initial_size(_SC_GETGR_R_SIZE_MAX);
	char *buf = static_cast<char *>(g_malloc(size));
	vesmar_lookup r = VESMAR_FOUND;
	for (size_t i = 0; i < count && r == VESMAR_FOUND; i++) {
		struct group gr, *result = nullptr;
		int rc;
		while ((rc = getgrgid_r(id->gids[i], &gr, buf, size, &result)) == ERANGE) {
			size *= 2;
			buf = static_cast<char *>(g_realloc(buf, size));
		}
		vesmar_lookup one = outcome(rc, result != nullptr);
		if (one == VESMAR_FOUND) {
			id->group_names[i] = g_strdup(gr.gr_name);
		} else if (one == VESMAR_LOOKUP_FAILED) {
			g_debug("group database: %s", g_strerror(rc));
			r = one;
		}
	}
	g_free(buf);
	return r;
}

void
vesmar_identity_clear(vesmar_identity *id)
{
	if (id->group_names != nullptr)
		for (size_t i = 0; i < id->n_groups; i++)
			g_free(id->group_names[i]);
	g_free(id->group_names);
	g_free(id->gids);
	g_free(id->name);
	memset(id, 0, sizeof *id);
}
