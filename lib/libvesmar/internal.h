// The parts of libvesmar behind its interface: one privilege's policy file,
// and the identities of one user.
#pragma once

#include <sys/types.h>

#include <glib.h>

// A [Privilege] or [Resource PATTERN] group: its lists, each null-terminated
// and trimmed of empty entries, or null when the key is absent.
struct vesmar_rules {
	char *pattern;          // null for [Privilege]
	char **allow_users;
	char **allow_groups;
	char **deny_users;
	char **deny_groups;
};

struct vesmar_policy {
	vesmar_rules privilege;
	vesmar_rules *resources;  // in file order
	size_t n_resources;
};

// Reads privilege's policy file from the directory dirfd into *data (with
// a terminating NUL beyond *length). Returns RESULT_OK, or
// RESULT_NO_SUCH_PRIVILEGE when there is none, or RESULT_ERROR when it is
// not a safe regular file or cannot be read.
int vesmar_policy_read(int dirfd, const char *privilege, char **data, size_t *length);

// Parses a policy file; null when it is malformed. file names it in the
// debug messages.
vesmar_policy *vesmar_policy_parse(const char *data, size_t length, const char *file);
void vesmar_policy_free(vesmar_policy *policy);

// The group that decides for resource (null: none given).
const vesmar_rules *vesmar_policy_rules(const vesmar_policy *policy, const char *resource);

// Whether text matches the glob pattern as a whole.
bool vesmar_glob(const char *pattern, const char *text);

// A user and the groups it belongs to.
struct vesmar_identity {
	uid_t uid;
	char *name;
	size_t n_groups;        // the primary group first
	gid_t *gids;
	char **group_names;     // n_groups entries; null where a group has no name
};

enum vesmar_lookup { VESMAR_FOUND, VESMAR_NOT_FOUND, VESMAR_LOOKUP_FAILED };

// Resolves user as a name, then as an all-digit numeric id.
vesmar_lookup vesmar_identity_lookup(const char *user, vesmar_identity *id);
// Fills in the groups of a resolved user.
vesmar_lookup vesmar_identity_groups(vesmar_identity *id);
void vesmar_identity_clear(vesmar_identity *id);

// What the rules say of id: RESULT_NOT_PRIVILEGED, or RESULT_OK with
// *allowed set. file names the policy in the debug messages.
int vesmar_decide(const vesmar_rules *rules, const vesmar_identity *id, int *allowed,
    const char *file);

// The bus module's one entry point: the Unix user id of the connection
// with the unique name name on the system bus. 0 on success, -1 when the
// bus cannot be reached or has no such connection.
#define VESMAR_BUS_MODULE "vesmar-bus.so.0"
#define VESMAR_BUS_SYMBOL "vesmar_bus_connection_uid"
typedef int (*vesmar_bus_fn)(const char *name, guint32 *uid);
