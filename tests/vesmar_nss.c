/*
 * A name service for the suites: libnss_vsmtest.so.2, which a suite's own
 * nsswitch.conf puts after "files". It holds one user, vesmar-netuser
 * (uid 47121, primary group 47120), and one group, vesmar-net (gid
 * 47120), whose member is vesmar-user, the suite's user of the account
 * files. VESMAR_NSS_MODE says how the service behaves:
 *   up (or unset)  it answers;
 *   unavailable    every call fails with UNAVAIL and errno ENOENT, as a
 *                  network service that is down may report;
 *   tryagain       every call fails with TRYAGAIN and errno EAGAIN.
 */

#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#define NET_USER "vesmar-netuser"
#define NET_UID 47121
#define NET_GROUP "vesmar-net"
#define NET_GID 47120
#define NET_MEMBER "vesmar-user"

static enum nss_status
down(int *errnop)
{
	const char *mode = getenv("VESMAR_NSS_MODE");
	if (mode != NULL && strcmp(mode, "unavailable") == 0) {
		*errnop = ENOENT;
		return NSS_STATUS_UNAVAIL;
	}
	if (mode != NULL && strcmp(mode, "tryagain") == 0) {
		*errnop = EAGAIN;
		return NSS_STATUS_TRYAGAIN;
	}
	return NSS_STATUS_SUCCESS;
}

/* Copies text into the caller's buffer; NULL when it does not fit. */
static char *
keep(const char *text, char **buf, size_t *left)
{
	size_t n = strlen(text) + 1;
	if (n > *left)
		return NULL;
	char *p = memcpy(*buf, text, n);
	*buf += n;
	*left -= n;
	return p;
}

static enum nss_status
user(struct passwd *pw, char *buf, size_t len, int *errnop)
{
	pw->pw_name = keep(NET_USER, &buf, &len);
	pw->pw_passwd = keep("x", &buf, &len);
	pw->pw_gecos = keep("", &buf, &len);
	pw->pw_dir = keep("/nonexistent", &buf, &len);
	pw->pw_shell = keep("/usr/sbin/nologin", &buf, &len);
	if (pw->pw_shell == NULL) {
		*errnop = ERANGE;
		return NSS_STATUS_TRYAGAIN;
	}
	pw->pw_uid = NET_UID;
	pw->pw_gid = NET_GID;
	return NSS_STATUS_SUCCESS;
}

static enum nss_status
group(struct group *gr, char *buf, size_t len, int *errnop)
{
	/* The member list first, aligned for its pointers. */
	size_t pad = (sizeof(char *) - (size_t)buf % sizeof(char *)) % sizeof(char *);
	if (len < pad + 2 * sizeof(char *)) {
		*errnop = ERANGE;
		return NSS_STATUS_TRYAGAIN;
	}
	char **members = (char **)(buf + pad);
	buf += pad + 2 * sizeof(char *);
	len -= pad + 2 * sizeof(char *);
	members[0] = keep(NET_MEMBER, &buf, &len);
	members[1] = NULL;
	gr->gr_name = keep(NET_GROUP, &buf, &len);
	gr->gr_passwd = keep("x", &buf, &len);
	if (gr->gr_passwd == NULL) {
		*errnop = ERANGE;
		return NSS_STATUS_TRYAGAIN;
	}
	gr->gr_gid = NET_GID;
	gr->gr_mem = members;
	return NSS_STATUS_SUCCESS;
}

/* The answer to a lookup whose key is that of the entry (match) or not. */
static enum nss_status
answer_user(int match, struct passwd *pw, char *buf, size_t len, int *errnop)
{
	enum nss_status s = down(errnop);
	if (s != NSS_STATUS_SUCCESS)
		return s;
	return match ? user(pw, buf, len, errnop) : NSS_STATUS_NOTFOUND;
}

static enum nss_status
answer_group(int match, struct group *gr, char *buf, size_t len, int *errnop)
{
	enum nss_status s = down(errnop);
	if (s != NSS_STATUS_SUCCESS)
		return s;
	return match ? group(gr, buf, len, errnop) : NSS_STATUS_NOTFOUND;
}

enum nss_status
_nss_vsmtest_getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t len, int *errnop)
{
	return answer_user(strcmp(name, NET_USER) == 0, pw, buf, len, errnop);
}

enum nss_status
_nss_vsmtest_getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t len, int *errnop)
{
	return answer_user(uid == NET_UID, pw, buf, len, errnop);
}

enum nss_status
_nss_vsmtest_getgrnam_r(const char *name, struct group *gr, char *buf, size_t len, int *errnop)
{
	return answer_group(strcmp(name, NET_GROUP) == 0, gr, buf, len, errnop);
}

enum nss_status
_nss_vsmtest_getgrgid_r(gid_t gid, struct group *gr, char *buf, size_t len, int *errnop)
{
	return answer_group(gid == NET_GID, gr, buf, len, errnop);
}

/* The groups of user beyond its primary one, for getgrouplist. */
enum nss_status
_nss_vsmtest_initgroups_dyn(const char *name, gid_t primary, long *start, long *size,
    gid_t **groups, long limit, int *errnop)
{
	enum nss_status s = down(errnop);
	if (s != NSS_STATUS_SUCCESS)
		return s;
	if (strcmp(name, NET_MEMBER) != 0 || primary == NET_GID)
		return NSS_STATUS_SUCCESS;
	if (*start == *size) {
		long n = *size * 2 + 1;
		if (limit > 0 && n > limit)
			n = limit;
		if (n <= *size)
			return NSS_STATUS_SUCCESS;
		gid_t *more = realloc(*groups, (size_t)n * sizeof **groups);
		if (more == NULL) {
			*errnop = ENOMEM;
			return NSS_STATUS_TRYAGAIN;
		}
		*groups = more;
		*size = n;
	}
	(*groups)[(*start)++] = NET_GID;
	return NSS_STATUS_SUCCESS;
}
