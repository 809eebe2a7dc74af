/*
 * libvesmar: does a user hold a privilege, optionally for a resource?
 *
 * Policy files
 * ------------
 * Each privilege is one file, PRIVILEGE.privilege, in the policy directory:
 * vesmar/privileges.d in the system configuration directory chosen when the
 * library was built (/etc/vesmar/privileges.d by default), or the directory
 * named by the environment variable VESMAR_POLICY_DIR, which is ignored
 * when the process runs with raised privileges.  The directory must be owned
 * by root or by the effective user and must not be writable by group or
 * others, when the context is made and at every query.  So must each policy
 * file, which must also be a regular file (a symbolic link is refused) of
 * at most 64 KiB.
 *
 * A privilege name is 1 to 245 characters from A-Z a-z 0-9 . _ - and does
 * not begin with '.' or '-'.
 *
 * A policy file is a GLib key file in UTF-8:
 *
 *	# Members of wheel may reboot; the build user may not.
 *	[Privilege]
 *	AllowGroups=wheel;0
 *	DenyUsers=build
 *
 *	# Anyone may reboot the test machines, except guests.
 *	[Resource test-*]
 *	AllowUsers=*
 *	DenyGroups=guests
 *
 * The group [Privilege] is required; any number of groups
 * [Resource PATTERN] may follow, where PATTERN is a glob over the whole
 * resource text, both UTF-8: '*' matches any run of characters, '?' exactly
 * one character, every other character itself.  A resource that is not
 * UTF-8 makes the query RESULT_ERROR.  Each group may hold the keys
 * AllowUsers, AllowGroups, DenyUsers and DenyGroups, each a list separated
 * by ';' of user or group names or numeric ids; blanks around an entry are
 * ignored, and the entry '*' matches every user (in AllowUsers and
 * DenyUsers) or every group (in AllowGroups and DenyGroups).  An entry of
 * digits alone is an id and is never looked up as a name, in user and
 * group lists alike.  Users are compared by user id in every list: a name
 * is looked up in the user database and stands for its user's id, so the
 * names that share an id match the same user, whichever name asks.  A
 * group entry that is a name is looked up in the group database: it
 * matches a user whose primary or supplementary group ids hold that
 * group's id, or whom the group lists as a member; so groups that share an
 * id match the same users.  A numeric group entry matches a user with that
 * group id (in DenyGroups its group is looked up by that id, for its
 * members too).
 *
 * Deciding: with a resource, the first [Resource PATTERN] in file order
 * whose pattern matches it decides; with no resource, or when none
 * matches, [Privilege] decides.  In the deciding group a Deny match refuses
 * (RESULT_NOT_PRIVILEGED); otherwise an Allow match allows (RESULT_OK,
 * *is_allowed 1); otherwise RESULT_OK with *is_allowed 0.  A refusal that
 * cannot be checked is not taken as none, and the answer is RESULT_ERROR
 * when, in the deciding group, an entry of DenyUsers or DenyGroups does
 * not resolve (the database does not hold it, or cannot be asked: it is
 * unreadable to the caller, or its service is down), or when DenyGroups is
 * not empty and one of the user's group ids, the primary one included, has
 * no entry in the group database.  An Allow entry that does not resolve
 * matches nobody; Allow rules see only what the databases report.
 *
 * The policy fails closed: a syntax error, a missing [Privilege], any other
 * group or key, a key given twice in one group, a group given twice, a
 * localized key such as DenyUsers[de], a list that cannot be read (a bad
 * escape), text that is not UTF-8, or a file over 64 KiB makes every query
 * of that privilege RESULT_ERROR.
 *
 * The library prints nothing.  Why it refused or failed is logged with
 * g_debug in the log domain "libvesmar"; set G_MESSAGES_DEBUG=libvesmar to
 * see it.  Each message is one line: text it quotes from the caller, the
 * environment or a policy file has every character that is not printable
 * text (controls, line and paragraph separators, format characters such
 * as the bidirectional controls), backslashes, double quotes and bytes
 * that are not UTF-8 escaped as in C.
 */
#ifndef LIBVESMAR_H
#define LIBVESMAR_H

#if defined(__GNUC__)
#define LIBVESMAR_EXPORT __attribute__((visibility("default")))
#else
#define LIBVESMAR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of libvesmar_is_uid_allowed_for_privilege. */
enum {
	RESULT_OK = 0,                /* the policy was consulted: see *is_allowed */
	RESULT_ERROR = 1,             /* the answer could not be determined */
	RESULT_INVALID_CONTEXT = 2,   /* the context is null */
	RESULT_NOT_PRIVILEGED = 3,    /* refused by a Deny rule or by the bus check */
	RESULT_NO_SUCH_PRIVILEGE = 4, /* an invalid name, or no policy file */
	RESULT_NO_SUCH_USER = 5       /* no user by that name or numeric id */
};

typedef struct libvesmar_context libvesmar_context;

/*
 * Opens the policy directory.  reserved must be null.  Returns a context,
 * or null with errno set: ENOENT or ENOTDIR when the directory is missing
 * or not one, EPERM when its owner or mode is unsafe, EINVAL when reserved
 * is not null, or what opening it failed with.
 */
LIBVESMAR_EXPORT libvesmar_context *libvesmar_new_context(void *reserved);

/*
 * Asks whether user (a user name or, when no user has that name and it is
 * all digits, a numeric user id) holds privilege, for resource when that
 * is not null.  When system_bus_unique_name is not null, it names the
 * system-bus connection that asks on the user's behalf: it must belong to
 * that same user, or the answer is RESULT_NOT_PRIVILEGED.  The system bus
 * is asked through a module loaded for such a query alone, from the
 * directory vrax beside the library's own file as it was loaded; when
 * connecting, authenticating, the bus's Hello and the call take more than
 * 5 seconds together, the answer is RESULT_ERROR.
 *
 * Checked in this order: the context, the privilege name, the user, the
 * policy directory and file, the bus connection, the resource, then the
 * policy's rules.  On every call
 * *is_allowed is set (1 when allowed, else 0), *needs_auth is set to 0
 * (this policy has no rule that asks for authentication), and *reserved,
 * when reserved is not null, to null.  Any of the three may be null.
 */
LIBVESMAR_EXPORT int libvesmar_is_uid_allowed_for_privilege(libvesmar_context *context,
    const char *system_bus_unique_name, const char *user, const char *privilege,
    const char *resource, int *is_allowed, int *needs_auth, void **reserved);

/* Releases a context.  Returns RESULT_OK, or RESULT_INVALID_CONTEXT for null. */
LIBVESMAR_EXPORT int libvesmar_free_context(libvesmar_context *context);

#ifdef __cplusplus
}
#endif

#endif
