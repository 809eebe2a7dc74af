// One privilege's policy file: opened safely, checked line by line for
// repetitions that GLib's reader would hide, read as a key file, and asked
// which of its groups decides for a resource.

#include "internal.h"
#include "libvesmar.h"

#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char privilege_group[] = "Privilege";
constexpr char resource_prefix[] = "Resource ";

void say(const vesmar_reporter *to, const char *file, size_t line, const char *format, ...)
    G_GNUC_PRINTF(4, 5);

void
say(const vesmar_reporter *to, const char *file, size_t line, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	char *reason = g_strdup_vprintf(format, ap);
	va_end(ap);
	to->report(to, file, line, reason);
	g_free(reason);
}

void
debug_line(const vesmar_reporter *, const char *file, size_t line, const char *reason)
{
	if (line != 0)
		g_debug("%s:%zu: %s", file, line, reason);
	else
		g_debug("%s: %s", file, reason);
}

bool
safe(const struct stat &st, const char *file, const vesmar_reporter *to)
{
	if (!S_ISREG(st.st_mode)) {
		say(to, file, 0, "not a regular file");
		return false;
	}
	switch (vesmar_owner_and_mode(st)) {
	case VESMAR_TRUSTED:
		return true;
	case VESMAR_FOREIGN_OWNER:
		say(to, file, 0, "owned by uid %u, neither root nor the effective user",
		    unsigned(st.st_uid));
		return false;
	case VESMAR_SHARED_WRITE:
		say(to, file, 0, "writable by group or others (mode %04o)",
		    unsigned(st.st_mode & 07777));
		return false;
	}
	return false;
}

// Walks the lines of a policy file as GLib's reader takes them: see(number,
// name, nullptr) for a group header [name], see(number, group, key) for a
// line of the group group that is neither blank nor a comment, with key as
// GLib reads it. Lines before the first group are left out; the reader
// rejects them itself. Stops when see returns false.
template <typename See>
void
walk(const char *data, size_t length, See see)
{
	char *group = nullptr;
	size_t number = 0;
	for (const char *line = data, *end = data + length; line < end;) {
		number++;
		const char *nl = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
		const char *stop = nl != nullptr ? nl : end;
		const char *next = nl != nullptr ? nl + 1 : end;
		while (line < stop && g_ascii_isspace(*line))
			line++;
		while (stop > line && g_ascii_isspace(stop[-1]))
			stop--;
		bool go = true;
		if (line == stop || *line == '#') {
			// blank, or a comment
		} else if (*line == '[') {
			const char *close = stop;
			while (close > line && close[-1] != ']')
				close--;
			g_free(group);
			group = g_strndup(line + 1, close > line + 1 ? size_t(close - line - 2) : 0);
			go = see(number, group, static_cast<const char *>(nullptr));
		} else if (group != nullptr) {
			const char *eq = static_cast<const char *>(memchr(line, '=', size_t(stop - line)));
			const char *key_end = eq != nullptr ? eq : stop;
			while (key_end > line && g_ascii_isspace(key_end[-1]))
				key_end--;
			char *key = g_strndup(line, size_t(key_end - line));
			go = see(number, static_cast<const char *>(group), static_cast<const char *>(key));
			g_free(key);
		}
		if (!go)
			break;
		line = next;
	}
	g_free(group);
}

// GLib's reader merges a repeated group and answers with the last of two
// equal keys, so a repeated rule could silently widen or drop access. The
// lines are scanned for repetitions first.
bool
unrepeated(const char *data, size_t length, const char *file, const vesmar_reporter *to)
{
	GHashTable *groups = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
	GHashTable *keys = nullptr;
	bool ok = true;
	walk(data, length, [&](size_t number, const char *group, const char *key) {
		if (key == nullptr) {
			if (g_hash_table_contains(groups, group)) {
				say(to, file, number, "group [%s] given twice", shown(group).c_str());
				return ok = false;
			}
			g_hash_table_add(groups, g_strdup(group));
			if (keys != nullptr)
				g_hash_table_destroy(keys);
			keys = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
		} else if (g_hash_table_contains(keys, key)) {
			say(to, file, number, "key %s given twice in one group", shown(key).c_str());
			return ok = false;
		} else {
			g_hash_table_add(keys, g_strdup(key));
		}
		return true;
	});
	if (keys != nullptr)
		g_hash_table_destroy(keys);
	g_hash_table_destroy(groups);
	return ok;
}

// The line where GLib's reader gives up on data: the first line whose
// lines up to it it cannot read, found by halving (the reader goes line by
// line, so a part that fails makes every longer one fail); 0 when it reads
// all.
size_t
rejected_line(const char *data, size_t length)
{
	size_t n = 0;
	for (size_t i = 0; i < length; i++)
		n += data[i] == '\n' || i + 1 == length;
	size_t *ends = g_new(size_t, n + 1);  // just past each line
	for (size_t i = 0, k = 0; i < length; i++)
		if (data[i] == '\n' || i + 1 == length)
			ends[k++] = i + 1;
	auto fails = [&](size_t lines) {
		GKeyFile *kf = g_key_file_new();
		bool failed = !g_key_file_load_from_data(kf, data, ends[lines - 1],
		    G_KEY_FILE_KEEP_TRANSLATIONS, nullptr);
		g_key_file_free(kf);
		return failed;
	};
	size_t low = 1, high = n;
	if (n == 0 || !fails(n))
		low = 0;
	while (low != 0 && low < high) {
		size_t mid = low + (high - low) / 2;
		if (fails(mid))
			high = mid;
		else
			low = mid + 1;
	}
	g_free(ends);
	return low;
}

// The file being parsed, for the reasons given about it.
struct source {
	const char *data;
	size_t length;
	const char *file;
	const vesmar_reporter *to;

	// The line of the group, or of its key, when it is to be located.
	size_t line(const char *group, const char *key = nullptr) const
	{
		return to->locate ? vesmar_policy_line(data, length, group, key) : 0;
	}
};

// A list with its entries trimmed and the empty ones left out; false when
// GLib cannot read it.
bool
read_list(GKeyFile *kf, const char *group, const char *key, char ***list, const source &src)
{
	GError *error = nullptr;
	gsize n = 0;
	char **raw = g_key_file_get_string_list(kf, group, key, &n, &error);
	if (raw == nullptr) {
		say(src.to, src.file, src.line(group, key), "[%s] %s: %s", shown(group).c_str(),
		    shown(key).c_str(), shown(error->message).c_str());
		g_error_free(error);
		return false;
	}
	gsize kept = 0;
	for (gsize i = 0; i < n; i++) {
		g_strstrip(raw[i]);
		if (raw[i][0] == '\0')
			g_free(raw[i]);
		else
			raw[kept++] = raw[i];
	}
	raw[kept] = nullptr;
	g_strfreev(*list);
	*list = raw;
	return true;
}

bool
read_group(GKeyFile *kf, const char *group, vesmar_rules *rules, const source &src)
{
	gsize n = 0;
	char **keys = g_key_file_get_keys(kf, group, &n, nullptr);
	bool ok = keys != nullptr;
	for (gsize i = 0; ok && i < n; i++) {
		const char *k = keys[i];
		char ***list = strcmp(k, "AllowUsers") == 0 ? &rules->allow_users
		    : strcmp(k, "AllowGroups") == 0 ? &rules->allow_groups
		    : strcmp(k, "DenyUsers") == 0 ? &rules->deny_users
		    : strcmp(k, "DenyGroups") == 0 ? &rules->deny_groups
		    : nullptr;
		if (list == nullptr) {
			say(src.to, src.file, src.line(group, k), "[%s]: unknown key %s",
			    shown(group).c_str(), shown(k).c_str());
			ok = false;
		} else {
			ok = read_list(kf, group, k, list, src);
		}
	}
	g_strfreev(keys);
	return ok;
}

void
clear_rules(vesmar_rules *rules)
{
	g_free(rules->pattern);
	g_strfreev(rules->allow_users);
	g_strfreev(rules->allow_groups);
	g_strfreev(rules->deny_users);
	g_strfreev(rules->deny_groups);
}

// Whether the user list names the user: '*', or an entry that stands for
// its id. An entry that does not resolve names nobody.
bool
user_allowed(char *const *list, const vesmar_identity *id)
{
	for (char *const *e = list; e != nullptr && *e != nullptr; e++) {
		uid_t uid;
		int error = 0;
		if (strcmp(*e, "*") == 0 ||
		    (vesmar_user_entry(*e, &uid, &error) == VESMAR_FOUND && uid == id->uid))
			return true;
	}
	return false;
}

// Whether the group list holds the user: '*', a numeric entry among its
// group ids, or a named group that holds it. A name that does not resolve
// names nobody.
bool
group_allowed(char *const *list, vesmar_identity *id)
{
	if (list == nullptr || list[0] == nullptr)
		return false;
	vesmar_identity_groups(id);
	for (char *const *e = list; *e != nullptr; e++) {
		if (strcmp(*e, "*") == 0)
			return true;
		unsigned long long v;
		bool member = false;
		int error = 0;
		if (vesmar_numeric(*e, &v)) {
			for (size_t i = 0; i < id->n_groups; i++)
				if (v == id->gids[i])
					return true;
		} else if (vesmar_group_entry(*e, id, &member, &error) == VESMAR_FOUND && member) {
			return true;
		}
	}
	return false;
}

// The deciding group, for the debug messages: the policy file, the user
// escaped, and the group as "[" kind group "]".
struct scope {
	const char *file, *user, *kind, *group;
};

// Which Deny list of rules names the user, in *rule (null: neither).
// Every entry is resolved first: a refusal that cannot be checked is never
// taken as no refusal, so an entry the databases do not resolve, or cannot
// be asked about, makes the answer an error (false).
bool
denied(const vesmar_rules *rules, vesmar_identity *id, const char **rule, const scope &at)
{
	*rule = nullptr;
	for (char *const *e = rules->deny_users; e != nullptr && *e != nullptr; e++) {
		uid_t uid = 0;
		int error = 0;
		vesmar_lookup r = strcmp(*e, "*") == 0 ? VESMAR_FOUND
		    : vesmar_user_entry(*e, &uid, &error);
		if (r != VESMAR_FOUND) {
			g_debug("%s: user %s: DenyUsers in [%s%s] names user %s, which the user "
				"database %s", at.file, at.user, at.kind, at.group, shown(*e).c_str(),
			    error != 0 ? g_strerror(error) : "does not hold");
			return false;
		}
		if (*rule == nullptr && (strcmp(*e, "*") == 0 || uid == id->uid))
			*rule = "DenyUsers";
	}
	for (char *const *e = rules->deny_groups; e != nullptr && *e != nullptr; e++) {
		bool member = strcmp(*e, "*") == 0;
		int error = 0;
		vesmar_lookup r = member ? VESMAR_FOUND : vesmar_group_entry(*e, id, &member, &error);
		if (r != VESMAR_FOUND) {
			g_debug("%s: user %s: DenyGroups in [%s%s] names group %s, which the group "
				"database %s", at.file, at.user, at.kind, at.group, shown(*e).c_str(),
			    error != 0 ? g_strerror(error) : "does not hold");
			return false;
		}
		if (*rule == nullptr && member)
			*rule = "DenyGroups";
	}
	return true;
}

}

const vesmar_reporter vesmar_debug = {debug_line, false, nullptr};

const char *
vesmar_policy_dir()
{
	// Ignored when the process runs with raised privileges, whose caller
	// must not choose the policy.
	const char *dir = secure_getenv("VESMAR_POLICY_DIR");
	return dir != nullptr ? dir : VESMAR_DEFAULT_POLICY_DIR;
}

const char *
vesmar_unsafe_directory(const struct stat &st)
{
	switch (vesmar_owner_and_mode(st)) {
	case VESMAR_TRUSTED:
		break;
	case VESMAR_FOREIGN_OWNER:
		return "owned by neither root nor the effective user";
	case VESMAR_SHARED_WRITE:
		return "writable by group or others";
	}
	return nullptr;
}

vesmar_trust
vesmar_owner_and_mode(const struct stat &st)
{
	if (st.st_uid != 0 && st.st_uid != geteuid())
		return VESMAR_FOREIGN_OWNER;
	if (st.st_mode & (S_IWGRP | S_IWOTH))
		return VESMAR_SHARED_WRITE;
	return VESMAR_TRUSTED;
}

// A privilege name becomes part of a file name, so only a safe alphabet
// passes, and never a leading '.' or '-'; 245 leaves room for the suffix
// ".privilege" within a file name of 255 bytes.
bool
vesmar_valid_privilege(const char *name)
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

int
vesmar_policy_read(int dirfd, const char *name, const char *file, char **data,
    size_t *length, const vesmar_reporter *to)
{
	// Non-blocking, so that a FIFO put in place of the file cannot hold
	// the query; it is refused as not regular.
	int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0) {
		int e = errno;
		say(to, file, 0, "%s", g_strerror(e));
		return e == ENOENT ? RESULT_NO_SUCH_PRIVILEGE : RESULT_ERROR;
	}
	struct stat st;
	if (fstat(fd, &st) < 0) {
		say(to, file, 0, "fstat: %s", g_strerror(errno));
		close(fd);
		return RESULT_ERROR;
	}
	if (!safe(st, file, to)) {
		close(fd);
		return RESULT_ERROR;
	}
	// Never more than one byte past the limit is read, whatever size
	// fstat claims: a file that holds more than it says is refused too.
	if (st.st_size < 0 || uintmax_t(st.st_size) > VESMAR_POLICY_MAX) {
		say(to, file, 0, "too large (%jd bytes, at most %zu)", intmax_t(st.st_size),
		    VESMAR_POLICY_MAX);
		close(fd);
		return RESULT_ERROR;
	}
	size_t size = 0, room = VESMAR_POLICY_MAX + 1;
	char *buf = static_cast<char *>(g_malloc(room + 1));
	while (size < room) {
		ssize_t n = read(fd, buf + size, room - size);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			say(to, file, 0, "read: %s", g_strerror(errno));
			g_free(buf);
			close(fd);
			return RESULT_ERROR;
		}
		size += size_t(n);
	}
	close(fd);
	if (size > VESMAR_POLICY_MAX) {
		say(to, file, 0, "too large (more than %zu bytes)", VESMAR_POLICY_MAX);
		g_free(buf);
		return RESULT_ERROR;
	}
	buf[size] = '\0';
	*data = buf;
	*length = size;
	return RESULT_OK;
}

vesmar_policy *
vesmar_policy_parse(const char *data, size_t length, const char *file,
    const vesmar_reporter *to)
{
	const source src = {data, length, file, to};
	const char *bad = nullptr;
	if (!g_utf8_validate_len(data, length, &bad)) {
		size_t line = 0;
		if (to->locate) {
			line = 1;
			for (const char *p = data; p < bad; p++)
				line += *p == '\n';
		}
		say(to, file, line, "not UTF-8 text");
		return nullptr;
	}
	if (!unrepeated(data, length, file, to))
		return nullptr;
	GKeyFile *kf = g_key_file_new();
	GError *error = nullptr;
	// Translations are kept so that a localized key shows up, and is
	// refused as unknown, rather than silently set aside.
	if (!g_key_file_load_from_data(kf, data, length, G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
		say(to, file, to->locate ? rejected_line(data, length) : 0, "%s",
		    shown(error->message).c_str());
		g_error_free(error);
		g_key_file_free(kf);
		return nullptr;
	}
	vesmar_policy *policy = g_new0(vesmar_policy, 1);
	gsize n = 0;
	char **groups = g_key_file_get_groups(kf, &n);
	policy->resources = g_new0(vesmar_rules, n);
	bool ok = true, have_privilege = false;
	for (gsize i = 0; ok && i < n; i++) {
		const char *g = groups[i];
		if (strcmp(g, privilege_group) == 0) {
			have_privilege = true;
			ok = read_group(kf, g, &policy->privilege, src);
		} else if (g_str_has_prefix(g, resource_prefix) &&
		    g[sizeof resource_prefix - 1] != '\0') {
			vesmar_rules *r = &policy->resources[policy->n_resources++];
			r->pattern = g_strdup(g + sizeof resource_prefix - 1);
			ok = read_group(kf, g, r, src);
		} else {
			say(to, file, src.line(g), "unknown group [%s]", shown(g).c_str());
			ok = false;
		}
	}
	if (ok && !have_privilege) {
		say(to, file, 0, "no [%s] group", privilege_group);
		ok = false;
	}
	g_strfreev(groups);
	g_key_file_free(kf);
	if (!ok) {
		vesmar_policy_free(policy);
		return nullptr;
	}
	return policy;
}

size_t
vesmar_policy_line(const char *data, size_t length, const char *group, const char *key)
{
	size_t found = 0;
	walk(data, length, [&](size_t number, const char *g, const char *k) {
		if (strcmp(g, group) == 0 &&
		    (key == nullptr ? k == nullptr : k != nullptr && strcmp(k, key) == 0))
			found = number;
		return found == 0;
	});
	return found;
}

void
vesmar_policy_free(vesmar_policy *policy)
{
	if (policy == nullptr)
		return;
	clear_rules(&policy->privilege);
	for (size_t i = 0; i < policy->n_resources; i++)
		clear_rules(&policy->resources[i]);
	g_free(policy->resources);
	g_free(policy);
}

const vesmar_rules *
vesmar_policy_rules(const vesmar_policy *policy, const char *resource)
{
	if (resource != nullptr)
		for (size_t i = 0; i < policy->n_resources; i++)
			// GLib's matcher takes '?' as one UTF-8 character; the
			// caller has made sure that the resource is UTF-8 text.
			if (g_pattern_match_simple(policy->resources[i].pattern, resource)) {
				g_debug("resource %s: decided by [Resource %s]", shown(resource).c_str(),
				    shown(policy->resources[i].pattern).c_str());
				return &policy->resources[i];
			}
	return &policy->privilege;
}

int
vesmar_decide(const vesmar_rules *rules, vesmar_identity *id, int *allowed, const char *file)
{
	shown user(id->name), group(rules->pattern != nullptr ? rules->pattern : "");
	const scope at = {file, user.c_str(), rules->pattern != nullptr ? "Resource " : "Privilege",
	    group.c_str()};
	*allowed = 0;
	// A group of the user that the group database cannot name (it cannot
	// be read, or holds no entry for it) might be one that DenyGroups
	// lists.
	if (rules->deny_groups != nullptr && rules->deny_groups[0] != nullptr) {
		gid_t missing = 0;
		vesmar_identity_groups(id);
		vesmar_lookup r = vesmar_identity_groups_named(id, &missing);
		if (r != VESMAR_FOUND) {
			if (r == VESMAR_NOT_FOUND)
				g_debug("%s: user %s: group %u has no entry in the group database, "
					"so DenyGroups in [%s%s] cannot be checked",
				    at.file, at.user, unsigned(missing), at.kind, at.group);
			return RESULT_ERROR;
		}
	}
	const char *rule;
	if (!denied(rules, id, &rule, at))
		return RESULT_ERROR;
	if (rule != nullptr) {
		g_debug("%s: user %s: refused by %s in [%s%s]", at.file, at.user, rule, at.kind,
		    at.group);
		return RESULT_NOT_PRIVILEGED;
	}
	if (user_allowed(rules->allow_users, id) || group_allowed(rules->allow_groups, id))
		*allowed = 1;
	else
		g_debug("%s: user %s: named by no Allow rule in [%s%s]", at.file, at.user, at.kind,
		    at.group);
	return RESULT_OK;
}
