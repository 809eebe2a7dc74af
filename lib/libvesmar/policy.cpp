// One privilege's policy file: opened safely, checked line by line for
// repetitions that GLib's reader would hide, read as a key file, and asked
// which of its groups decides for a resource.

#include "internal.h"
#include "libvesmar.h"

#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char privilege_group[] = "Privilege";
constexpr char resource_prefix[] = "Resource ";

bool
safe(const struct stat &st, const char *file)
{
	if (!S_ISREG(st.st_mode)) {
		g_debug("%s: not a regular file", file);
		return false;
	}
	if (st.st_uid != 0 && st.st_uid != geteuid()) {
		g_debug("%s: owned by uid %u, neither root nor the effective user", file,
		    unsigned(st.st_uid));
		return false;
	}
	if (st.st_mode & (S_IWGRP | S_IWOTH)) {
		g_debug("%s: writable by group or others (mode %04o)", file,
		    unsigned(st.st_mode & 07777));
		return false;
	}
	return true;
}

// GLib's reader merges a repeated group and answers with the last of two
// equal keys, so a repeated rule could silently widen or drop access. The
// lines are scanned for repetitions first, taking group names and keys as
// GLib does for the lines that it accepts; other lines it rejects itself.
bool
unrepeated(const char *data, size_t length, const char *file)
{
	GHashTable *groups = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
	GHashTable *keys = nullptr;
	bool ok = true;
	size_t number = 0;
	for (const char *line = data, *end = data + length; ok && line < end; number++) {
		const char *nl = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
		const char *stop = nl != nullptr ? nl : end;
		const char *next = nl != nullptr ? nl + 1 : end;
		while (line < stop && g_ascii_isspace(*line))
			line++;
		while (stop > line && g_ascii_isspace(stop[-1]))
			stop--;
		if (line == stop || *line == '#') {
			line = next;
			continue;
		}
		if (*line == '[') {
			const char *close = stop;
			while (close > line && close[-1] != ']')
				close--;
			char *name = g_strndup(line + 1, close > line + 1 ? size_t(close - line - 2) : 0);
			if (g_hash_table_contains(groups, name)) {
				g_debug("%s:%zu: group [%s] given twice", file, number + 1,
				    shown(name).c_str());
				g_free(name);
				ok = false;
			} else {
				g_hash_table_add(groups, name);
				if (keys != nullptr)
					g_hash_table_destroy(keys);
				keys = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
			}
		} else if (keys != nullptr) {
			const char *eq = static_cast<const char *>(memchr(line, '=', size_t(stop - line)));
			const char *key_end = eq != nullptr ? eq : stop;
			while (key_end > line && g_ascii_isspace(key_end[-1]))
				key_end--;
			char *key = g_strndup(line, size_t(key_end - line));
			if (g_hash_table_contains(keys, key)) {
				g_debug("%s:%zu: key %s given twice in one group", file, number + 1,
				    shown(key).c_str());
				g_free(key);
				ok = false;
			} else {
				g_hash_table_add(keys, key);
			}
		}
		line = next;
	}
	if (keys != nullptr)
		g_hash_table_destroy(keys);
	g_hash_table_destroy(groups);
	return ok;
}

// A list with its entries trimmed and the empty ones left out; false when
// GLib cannot read it.
bool
read_list(GKeyFile *kf, const char *group, const char *key, char ***list, const char *file)
{
	GError *error = nullptr;
	gsize n = 0;
	char **raw = g_key_file_get_string_list(kf, group, key, &n, &error);
	if (raw == nullptr) {
		g_debug("%s: [%s] %s: %s", file, shown(group).c_str(), shown(key).c_str(),
		    shown(error->message).c_str());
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
read_group(GKeyFile *kf, const char *group, vesmar_rules *rules, const char *file)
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
			g_debug("%s: [%s]: unknown key %s", file, shown(group).c_str(),
			    shown(k).c_str());
			ok = false;
		} else {
			ok = read_list(kf, group, k, list, file);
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

// Whether the entry is all digits, and then its value in *v; leading
// zeros and overflow are taken as the number itself would be, never
// wrapped.
bool
numeric(const char *entry, unsigned long long *v)
{
	const char *p = entry;
	while (*p >= '0' && *p <= '9')
		p++;
	if (p == entry || *p != '\0')
		return false;
	errno = 0;
	*v = strtoull(entry, nullptr, 10);
	return errno == 0;
}

bool
user_listed(char *const *list, const vesmar_identity *id)
{
	if (list == nullptr)
		return false;
	for (char *const *e = list; *e != nullptr; e++) {
		unsigned long long v;
		if (strcmp(*e, "*") == 0 || strcmp(*e, id->name) == 0 ||
		    (numeric(*e, &v) && v == id->uid))
			return true;
	}
	return false;
}

// An entry names a group by its name, looked up in the group database,
// or by number, as its id; '*' names every group.
vesmar_lookup
group_listed(char *const *list, vesmar_identity *id)
{
	if (list == nullptr || list[0] == nullptr)
		return VESMAR_NOT_FOUND;
	if (vesmar_identity_groups(id) != VESMAR_FOUND)
		return VESMAR_LOOKUP_FAILED;
	for (char *const *e = list; *e != nullptr; e++) {
		if (strcmp(*e, "*") == 0)
			return VESMAR_FOUND;
		unsigned long long v;
		if (numeric(*e, &v))
			for (size_t i = 0; i < id->n_groups; i++)
				if (v == id->gids[i])
					return VESMAR_FOUND;
		vesmar_lookup r = vesmar_identity_in_group(id, *e);
		if (r != VESMAR_NOT_FOUND)
			return r;
	}
	return VESMAR_NOT_FOUND;
}

}

int
vesmar_policy_read(int dirfd, const char *privilege, char **data, size_t *length)
{
	char *file = g_strconcat(privilege, ".privilege", nullptr);
	// Non-blocking, so that a FIFO put in place of the file cannot hold
	// the query; it is refused as not regular.
	int fd = openat(dirfd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0) {
		int e = errno;
		g_debug("%s: %s", file, g_strerror(e));
		g_free(file);
		return e == ENOENT ? RESULT_NO_SUCH_PRIVILEGE : RESULT_ERROR;
	}
	struct stat st;
	if (fstat(fd, &st) < 0) {
		g_debug("%s: fstat: %s", file, g_strerror(errno));
		close(fd);
		g_free(file);
		return RESULT_ERROR;
	}
	if (!safe(st, file)) {
		close(fd);
		g_free(file);
		return RESULT_ERROR;
	}
	// Never more than one byte past the limit is read, whatever size
	// fstat claims: a file that holds more than it says is refused too.
	if (st.st_size < 0 || uintmax_t(st.st_size) > VESMAR_POLICY_MAX) {
		g_debug("%s: too large (%jd bytes, at most %zu)", file, intmax_t(st.st_size),
		    VESMAR_POLICY_MAX);
		close(fd);
		g_free(file);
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
			g_debug("%s: read: %s", file, g_strerror(errno));
			g_free(buf);
			close(fd);
			g_free(file);
			return RESULT_ERROR;
		}
		size += size_t(n);
	}
	close(fd);
	if (size > VESMAR_POLICY_MAX) {
		g_debug("%s: too large (more than %zu bytes)", file, VESMAR_POLICY_MAX);
		g_free(buf);
		g_free(file);
		return RESULT_ERROR;
	}
	g_free(file);
	buf[size] = '\0';
	*data = buf;
	*length = size;
	return RESULT_OK;
}

vesmar_policy *
vesmar_policy_parse(const char *data, size_t length, const char *file)
{
	if (!g_utf8_validate_len(data, length, nullptr)) {
		g_debug("%s: not UTF-8 text", file);
		return nullptr;
	}
	if (!unrepeated(data, length, file))
		return nullptr;
	GKeyFile *kf = g_key_file_new();
	GError *error = nullptr;
	// Translations are kept so that a localized key shows up, and is
	// refused as unknown, rather than silently set aside.
	if (!g_key_file_load_from_data(kf, data, length, G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
		g_debug("%s: %s", file, shown(error->message).c_str());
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
			ok = read_group(kf, g, &policy->privilege, file);
		} else if (g_str_has_prefix(g, resource_prefix) &&
		    g[sizeof resource_prefix - 1] != '\0') {
			vesmar_rules *r = &policy->resources[policy->n_resources++];
			r->pattern = g_strdup(g + sizeof resource_prefix - 1);
			ok = read_group(kf, g, r, file);
		} else {
			g_debug("%s: unknown group [%s]", file, shown(g).c_str());
			ok = false;
		}
	}
	if (ok && !have_privilege) {
		g_debug("%s: no [%s] group", file, privilege_group);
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
			if (vesmar_glob(policy->resources[i].pattern, resource)) {
				g_debug("resource %s: decided by [Resource %s]", shown(resource).c_str(),
				    shown(policy->resources[i].pattern).c_str());
				return &policy->resources[i];
			}
	return &policy->privilege;
}

// '?' takes one UTF-8 character of the text, a lead byte with its
// continuation bytes; the caller has made sure that the text is UTF-8.
bool
vesmar_glob(const char *pattern, const char *text)
{
	const char *star = nullptr, *resume = nullptr;
	while (*text != '\0') {
		if (*pattern == '*') {
			star = ++pattern;
			resume = text;
		} else if (*pattern == '?') {
			pattern++;
			text = g_utf8_next_char(text);
		} else if (*pattern != '\0' && *pattern == *text) {
			pattern++;
			text++;
		} else if (star != nullptr) {
			// Let the last '*' take one character more, and try again.
			pattern = star;
			text = resume = g_utf8_next_char(resume);
		} else {
			return false;
		}
	}
	while (*pattern == '*')
		pattern++;
	return *pattern == '\0';
}

int
vesmar_decide(const vesmar_rules *rules, vesmar_identity *id, int *allowed, const char *file)
{
	shown user(id->name), group(rules->pattern != nullptr ? rules->pattern : "");
	const char *kind = rules->pattern != nullptr ? "Resource " : "Privilege";
	*allowed = 0;
	// A refusal that cannot be checked is not taken as no refusal: a
	// group of the user that the group database cannot name (it cannot be
	// read, or holds no entry for it) might be one that DenyGroups lists.
	if (rules->deny_groups != nullptr && rules->deny_groups[0] != nullptr) {
		gid_t missing = 0;
		vesmar_lookup r = vesmar_identity_groups(id);
		if (r == VESMAR_FOUND)
			r = vesmar_identity_groups_named(id, &missing);
		if (r != VESMAR_FOUND) {
			if (r == VESMAR_NOT_FOUND)
				g_debug("%s: user %s: group %u has no entry in the group database, "
					"so DenyGroups in [%s%s] cannot be checked",
				    file, user.c_str(), unsigned(missing), kind, group.c_str());
			return RESULT_ERROR;
		}
	}
	const char *rule = nullptr;
	vesmar_lookup in_group = VESMAR_NOT_FOUND;
	if (user_listed(rules->deny_users, id))
		rule = "DenyUsers";
	else if ((in_group = group_listed(rules->deny_groups, id)) == VESMAR_FOUND)
		rule = "DenyGroups";
	if (rule != nullptr) {
		g_debug("%s: user %s: refused by %s in [%s%s]", file, user.c_str(), rule, kind,
		    group.c_str());
		return RESULT_NOT_PRIVILEGED;
	}
	if (in_group == VESMAR_LOOKUP_FAILED)
		return RESULT_ERROR;
	if (user_listed(rules->allow_users, id) ||
	    (in_group = group_listed(rules->allow_groups, id)) == VESMAR_FOUND)
		*allowed = 1;
	else if (in_group == VESMAR_LOOKUP_FAILED)
		return RESULT_ERROR;
	else
		g_debug("%s: user %s: named by no Allow rule in [%s%s]", file, user.c_str(), kind,
		    group.c_str());
	return RESULT_OK;
}
