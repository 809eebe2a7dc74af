// The parts of libvesmar behind its interface: one privilege's policy file,
// and the identities of one user.
#pragma once

#include <sys/types.h>

#include <glib.h>

// Text from the caller or from a file, escaped for a debug line: control
// characters, backslash, double quote and bytes that are not UTF-8 become
// escapes as in C, so that such text can neither forge nor garble a line.
// A fresh copy; null gives "(null)".
char *vesmar_escape(const char *text);

// vesmar_escape for the arguments of one message:
//	g_debug("no user %s", shown(user).c_str());
class shown {
public:
	explicit shown(const char *text) : text_(vesmar_escape(text)) {}
	~shown() { g_free(text_); }
	shown(const shown &) = delete;
	shown &operator=(const shown &) = delete;
	const char *c_str() const { return text_; }

private:
	char *text_;
};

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

// Policy files are small; a larger one is refused unread.
constexpr size_t VESMAR_POLICY_MAX = 64 * 1024;

// Reads privilege's policy file from the directory dirfd into *data (with
// a terminating NUL beyond *length). Returns RESULT_OK, or
// RESULT_NO_SUCH_PRIVILEGE when there is none, or RESULT_ERROR when it is
// not a safe regular file, is larger than VESMAR_POLICY_MAX or cannot be
// read.
int vesmar_policy_read(int dirfd, const char *privilege, char **data, size_t *length);

// Parses a policy file; null when it is malformed. file names it in the
// debug messages.
vesmar_policy *vesmar_policy_parse(const char *data, size_t length, const char *file);
void vesmar_policy_free(vesmar_policy *policy);

// The group that decides for resource (null: none given), which must be
// UTF-8 text.
const vesmar_rules *vesmar_policy_rules(const vesmar_policy *policy, const char *resource);

// Whether text matches the glob pattern as a whole; both are UTF-8 text.
bool vesmar_glob(const char *pattern, const char *text);

// A user and, once asked for, the ids of the groups it belongs to.
struct vesmar_identity {
	uid_t uid;
	char *name;
	gid_t primary;
	size_t n_groups;        // 0 until vesmar_identity_groups; then the primary first
	gid_t *gids;
};

enum vesmar_lookup { VESMAR_FOUND, VESMAR_NOT_FOUND, VESMAR_LOOKUP_FAILED };

// Resolves user as a name, then as an all-digit numeric id.
vesmar_lookup vesmar_identity_lookup(const char *user, vesmar_identity *id);
// Fills in the group ids of a resolved user, once.
vesmar_lookup vesmar_identity_groups(vesmar_identity *id);
// Whether every group id of the user has an entry in the group database:
// VESMAR_NOT_FOUND names the first that has none in *missing.
vesmar_lookup vesmar_identity_groups_named(const vesmar_identity *id, gid_t *missing);
// Whether the group named name holds the user: its id among the user's
// group ids, or the user among its members.
vesmar_lookup vesmar_identity_in_group(const vesmar_identity *id, const char *name);
void vesmar_identity_clear(vesmar_identity *id);

// What the rules say of id: RESULT_NOT_PRIVILEGED, or RESULT_OK with
// *allowed set, or RESULT_ERROR when the group database cannot tell. file
// names the policy in the debug messages.
int vesmar_decide(const vesmar_rules *rules, vesmar_identity *id, int *allowed,
    const char *file);

// The bus module's one entry point: the Unix user id of the connection
// with the unique name name on the system bus. 0 on success, -1 when the
// bus cannot be reached, does not answer within VESMAR_BUS_DEADLINE
// seconds, or has no such connection. The module lives in the private
// directory vrax beside the library.
constexpr int VESMAR_BUS_DEADLINE = 5;
#define VESMAR_BUS_MODULE "vrax/vesmar-bus.so.0"
#define VESMAR_BUS_SYMBOL "vesmar_bus_connection_uid"
typedef int (*vesmar_bus_fn)(const char *name, guint32 *uid);
