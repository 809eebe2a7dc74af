// The parts of libvesmar behind its interface: one privilege's policy file,
// and the identities of one user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <glib.h>

// Text from the caller or from a file, escaped for a debug line: every
// character that is not printable text (controls, line and paragraph
// separators, format characters such as the bidirectional controls),
// backslash, double quote and bytes that are not UTF-8 become escapes as
// in C, so that such text can neither forge nor garble a line.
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

// Where reading and parsing send each reason for refusing a file: file
// names it, line is the line the reason lies on (counted from 1) or 0 when
// it has none. The reason quotes the file's text escaped.
struct vesmar_reporter {
	void (*report)(const vesmar_reporter *to, const char *file, size_t line,
	    const char *reason);
	// Whether the lines of reasons that GLib's reader finds (a syntax
	// error, an unknown or localized group or key, a bad list) and of text
	// that is not UTF-8 are looked up; they cost another pass over the
	// file. Without it they come with line 0; a repetition always has its
	// line.
	bool locate;
	void *data;
};

// Sends each reason to g_debug as "FILE:LINE: REASON", or "FILE: REASON"
// without a line; it locates nothing.
extern const vesmar_reporter vesmar_debug;

// The policy directory that the library consults: VESMAR_POLICY_DIR, unless
// the process runs with raised privileges, else the one built in.
const char *vesmar_policy_dir();

// The owner and mode that a policy file or directory must have: owned by
// root or by the effective user, and writable by neither group nor others.
enum vesmar_trust { VESMAR_TRUSTED, VESMAR_FOREIGN_OWNER, VESMAR_SHARED_WRITE };
vesmar_trust vesmar_owner_and_mode(const struct stat &st);

// Why a policy directory, as fstat describes it, may not be trusted, or
// null when it may.
const char *vesmar_unsafe_directory(const struct stat &st);

// Whether name is a privilege name: 1 to 245 characters of A-Z a-z 0-9
// . _ -, not beginning with '.' or '-'.
bool vesmar_valid_privilege(const char *name);
constexpr char VESMAR_POLICY_SUFFIX[] = ".privilege";

// Reads the policy file name (relative to the directory dirfd, or
// AT_FDCWD) into *data (with a terminating NUL beyond *length); file names
// it to to. Returns RESULT_OK, or RESULT_NO_SUCH_PRIVILEGE when there is
// none, or RESULT_ERROR when it is not a safe regular file, is larger than
// VESMAR_POLICY_MAX or cannot be read.
int vesmar_policy_read(int dirfd, const char *name, const char *file, char **data,
    size_t *length, const vesmar_reporter *to);

// Parses a policy file; null when it is malformed, after one reason went
// to to. file names it there.
vesmar_policy *vesmar_policy_parse(const char *data, size_t length, const char *file,
    const vesmar_reporter *to);
void vesmar_policy_free(vesmar_policy *policy);

// The line of the group [group] in a policy file that parsed, or of its
// key key when that is not null; 0 when there is none.
size_t vesmar_policy_line(const char *data, size_t length, const char *group,
    const char *key);

// The group that decides for resource (null: none given), which must be
// UTF-8 text.
const vesmar_rules *vesmar_policy_rules(const vesmar_policy *policy, const char *resource);

// A user and, once asked for, the ids of the groups it belongs to.
struct vesmar_identity {
	uid_t uid;
	char *name;
	gid_t primary;
	size_t n_groups;        // 0 until vesmar_identity_groups; then the primary first
	gid_t *gids;
};

enum vesmar_lookup { VESMAR_FOUND, VESMAR_NOT_FOUND, VESMAR_LOOKUP_FAILED };

// Whether entry is all digits, and then its value in *v; leading zeros
// are taken as the number would be, and a value that overflows is never
// wrapped but ULLONG_MAX. An entry of a list that is all digits is an id,
// never a name.
bool vesmar_numeric(const char *entry, unsigned long long *v);

// Resolves user as a name, then as an all-digit numeric id.
vesmar_lookup vesmar_identity_lookup(const char *user, vesmar_identity *id);
// Fills in the group ids of a resolved user, once. getgrouplist reports no
// failure of its own, so there is nothing to report here: a database that
// cannot be read yields fewer groups, which vesmar_identity_groups_named
// and the lookups of the Deny entries stand guard against.
void vesmar_identity_groups(vesmar_identity *id);
// Whether every group id of the user has an entry in the group database:
// VESMAR_NOT_FOUND names the first that has none in *missing.
vesmar_lookup vesmar_identity_groups_named(const vesmar_identity *id, gid_t *missing);

// What an entry of a user list stands for: a numeric entry is that user
// id, unlooked ((uid_t)-1, nobody's, when it is too large); a name is looked up in the user database and stands for
// its user's id, in *uid. *error holds the errno of a failed lookup.
vesmar_lookup vesmar_user_entry(const char *entry, uid_t *uid, int *error);
// What an entry of a group list names: a group looked up by id when the
// entry is numeric, else by name; a number too large for a group id names
// a group that holds nobody. Found, *member tells whether id (when
// not null) belongs to it: its id among the user's group ids, or the user
// among its members. *error holds the errno of a failed lookup.
vesmar_lookup vesmar_group_entry(const char *entry, const vesmar_identity *id, bool *member,
    int *error);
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
