// One privilege's policy file: opened safely, checked line by line for
// repetitions that GLib's reader would hide, read as a key file, and asked
// which of its groups decides for a resource.

#include "internal.h"
#include "libvesmar.h"

#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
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
				g_debug("%s:%zu: group [%s] given twice", file, number + 1, name);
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
				g_debug("%s:%zu: key %s given twice in one group", file, number + 1, key);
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
		g_debug("%s: [%s] %s: %s", file, group, key, error->message);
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
			g_debug("%s: [%s]: unknown key %s", file, group, k);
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

bool
listed(char *const *list, const char *name, unsigned long id)
{
	if (list == nullptr)
		return false;
	for (char *const *e = list; *e != nullptr; e++) {
		if (strcmp(*e, "*") == 0 || (name != nullptr && strcmp(*e, name) == 0))
			return true;
		// A numeric entry names an id; leading zeros and overflow are
		// taken as the number itself would be, never wrapped.
		const char *p = *e;
		while (*p >= '0' && *p <= '9')
			p++;
		if (p != *e && *p == '\0') {
			errno = 0;
			unsigned long long v = strtoull(*e, nullptr, 10);
			if (errno == 0 && v == id)
				return true;
		}
	}
	return false;
}

bool
user_listed(char *const *list, const vesmar_identity *id)
{
	return listed(list, id->name, id->uid);
}

bool
group_listed(char *const *list, const vesmar_identity *id)
{
	for (size_t i = 0; i < id->n_groups; i++)
		if (listed(list, id->group_names[i], id->gids[i]))
			return true;
	return false;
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
	// The buffer grows with what is read, whatever size fstat claims, and
	// running out of memory is an error to report, not an abort of the
	// caller's process.
	size_t size = 0, room = 4096;
	char *buf = static_cast<char *>(g_malloc(room + 1));
	for (;;) {
		if (size == room) {
			char *more = room < G_MAXSIZE / 4
			    ? static_cast<char *>(g_try_realloc(buf, room * 2 + 1)) : nullptr;
			if (more == nullptr) {
				g_debug("%s: too large to read", file);
				g_free(buf);
				close(fd);
				g_free(file);
				return RESULT_ERROR;
			}
			buf = more;
			room *= 2;
		}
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
		g_debug("%s: %s", file, error->message);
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
			g_debug("%s: unknown group [%s]", file, g);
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
				g_debug("resource %s: decided by [Resource %s]", resource,
				    policy->resources[i].pattern);
				return &policy->resources[i];
			}
	return &policy->privilege;
}

// '?' takes one UTF-8 character of the text: a lead byte with its
// continuation bytes (a stray byte counts alone). The text need not be
// valid UTF-8; it comes from the caller as it is.
bool
vesmar_glob(const char *pattern, const char *text)
{
	const char *star = nullptr, *resume = nullptr;
	auto next_char = [](const char *s) {
		s++;
		while ((static_cast<unsigned char>(*s) & 0xc0) == 0x80)
			s++;
		return s;
	};
	while (*text != '\0') {
		if (*pattern == '*') {
			star = ++pattern;
			resume = text;
		} else if (*pattern == '?') {
			pattern++;
			text = next_char(text);
		} else if (*pattern != '\0' && *pattern == *text) {
			pattern++;
			text++;
		} else if (star != nullptr) {
			pattern = star;
			text = resume = next_char(resume);
		} else {
			return false;
		}
	}
	while (*pattern == '*')
		pattern++;
	return *pattern == '\0';
}

int
vesmar_decide(const vesmar_rules *rules, const vesmar_identity *id, int *allowed,
    const char *file)
{
	const char *group = rules->pattern != nullptr ? rules->pattern : "";
	const char *kind = rules->pattern != nullptr ? "Resource " : "Privilege";
	*allowed = 0;
	const char *rule = user_listed(rules->deny_users, id) ? "DenyUsers"
	    : group_listed(rules->deny_groups, id) ? "DenyGroups" : nullptr;
	if (rule != nullptr) {
		g_debug("%s: user %s: refused by %s in [%s%s]", file, id->name, rule, kind,
		    group);
		return RESULT_NOT_PRIVILEGED;
	}
	if (user_listed(rules->allow_users, id) || group_listed(rules->allow_groups, id))
		*allowed = 1;
	else
		g_debug("%s: user %s: named by no Allow rule in [%s%s]", file, id->name, kind,
		    group);
	return RESULT_OK;
}
