/*
 * vesmar-check [-q] [-d directory] [privilege | file ...]
 *
 * Checks policy files with libvesmar's own reader: an error for every
 * reason the library would refuse a file for, and for a name in a Deny
 * list that the databases do not resolve, since the library answers every
 * query that list decides with an error; a warning for what is valid but
 * probably wrong. An operand with a '/' is a file wherever it lies;
 * without operands, every *.privilege file of the policy directory.
 * Exit status 0 without errors, 1 with any, 2 for a usage error.
 */

#include <sys/stat.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "internal.h"
#include "libvesmar.h"

namespace {

int qflag;
int nfiles, nerrors, nwarnings;

// Why a file that the library would never consult is an error.
constexpr char unnamed[] = "not named for a valid privilege (PRIVILEGE.privilege), "
    "so never consulted";

// Findings of one file's lists, gathered so that they come out in line
// order.
struct finding {
	size_t line;
	const char *kind;
	char *text;
};
GArray *pending;

void report(const char *file, size_t line, const char *kind, const char *text);
void error(const char *file, size_t line, const char *format, ...) G_GNUC_PRINTF(3, 4);
void note(size_t line, bool fault, const char *format, ...) G_GNUC_PRINTF(3, 4);
void reported(const vesmar_reporter *to, const char *file, size_t line, const char *reason);
int opendirectory(const char *dir, const char *shown_dir);
void listdirectory(int dirfd, const char *dir, const char *shown_dir);
void checkpath(const char *path);
void checkprivilege(int dirfd, const char *dir, const char *privilege);
void check(int dirfd, const char *name, const char *file);
void lint(const char *data, size_t length, const vesmar_policy *policy);
void names(const char *data, size_t length, const char *group, const char *key,
    char *const *list, bool groups, bool deny);
bool covers(const char *p, const char *q);
char *joined(const char *dir, const char *name);
int flushed(int status);
[[noreturn]] void usage();

const vesmar_reporter to_stdout = {reported, true, nullptr};

}

int
main(int argc, char **argv)
{
	const char *dir = nullptr;
	int c;

	while ((c = getopt(argc, argv, "+qd:")) != -1) {
		switch (c) {
		case 'q':
			qflag = 1;
			break;
		case 'd':
			dir = optarg;
			break;
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (dir == nullptr)
		dir = vesmar_policy_dir();
	char *shown_dir = vesmar_escape(dir);

	// The directory matters to privileges found in it, not to files that
	// are checked where they lie.
	bool need_dir = argc == 0;
	for (int i = 0; i < argc; i++)
		need_dir = need_dir || strchr(argv[i], '/') == nullptr;
	int dirfd = need_dir ? opendirectory(dir, shown_dir) : -1;

	if (argc == 0 && dirfd >= 0)
		listdirectory(dirfd, dir, shown_dir);
	for (int i = 0; i < argc; i++) {
		if (strchr(argv[i], '/') != nullptr)
			checkpath(argv[i]);
		else
			checkprivilege(dirfd, dir, argv[i]);
	}
	if (dirfd >= 0)
		close(dirfd);
	g_free(shown_dir);

	if (!qflag)
		printf("%d file%s checked: %d error%s, %d warning%s\n", nfiles,
		    nfiles == 1 ? "" : "s", nerrors, nerrors == 1 ? "" : "s", nwarnings,
		    nwarnings == 1 ? "" : "s");
	return flushed(nerrors > 0 ? 1 : 0);
}

namespace {

// One finding: "FILE:LINE: KIND: TEXT", or "FILE: KIND: TEXT" without a
// line. file is escaped already.
void
report(const char *file, size_t line, const char *kind, const char *text)
{
	if (line != 0)
		printf("%s:%zu: %s: %s\n", file, line, kind, text);
	else
		printf("%s: %s: %s\n", file, kind, text);
}

void
error(const char *file, size_t line, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	char *text = g_strdup_vprintf(format, ap);
	va_end(ap);
	report(file, line, "error", text);
	g_free(text);
	nerrors++;
}

// A finding in a file's lists, an error when fault is set, else a
// warning: told in line order when the file is done.
void
note(size_t line, bool fault, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	finding w = {line, fault ? "error" : "warning", g_strdup_vprintf(format, ap)};
	va_end(ap);
	g_array_append_val(pending, w);
	(fault ? nerrors : nwarnings)++;
}

// The library's reader reports here every reason it refuses a file for.
void
reported(const vesmar_reporter *, const char *file, size_t line, const char *reason)
{
	error(file, line, "%s", reason);
}

// Opens the policy directory as the library does, only to search it, and
// checks its owner and mode as the library does; -1 when it cannot be
// opened.
int
opendirectory(const char *dir, const char *shown_dir)
{
	int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		error(shown_dir, 0, "%s", g_strerror(errno));
		return -1;
	}
	struct stat st;
	const char *unsafe = fstat(fd, &st) < 0 ? g_strerror(errno) : vesmar_unsafe_directory(st);
	if (unsafe != nullptr)
		error(shown_dir, 0, "%s", unsafe);
	return fd;
}

// Every file of the directory whose name ends in .privilege, by name; the
// directory as opened by opendirectory is dirfd.
void
listdirectory(int dirfd, const char *dir, const char *shown_dir)
{
	// The directory that was checked is the one listed.
	int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
	if (d == nullptr) {
		error(shown_dir, 0, "cannot list: %s", g_strerror(errno));
		if (fd >= 0)
			close(fd);
		return;
	}
	GPtrArray *found = g_ptr_array_new_with_free_func(g_free);
	errno = 0;
	while (dirent *e = readdir(d)) {
		if (g_str_has_suffix(e->d_name, VESMAR_POLICY_SUFFIX))
			g_ptr_array_add(found, g_strdup(e->d_name));
		errno = 0;
	}
	if (errno != 0)
		error(shown_dir, 0, "cannot list: %s", g_strerror(errno));
	closedir(d);
	g_ptr_array_sort(found, [](gconstpointer a, gconstpointer b) {
		return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
	});
	for (guint i = 0; i < found->len; i++) {
		const char *name = static_cast<char *>(g_ptr_array_index(found, i));
		char *file = joined(dir, name);
		char *shown_file = vesmar_escape(file);
		char *privilege = g_strndup(name, strlen(name) - strlen(VESMAR_POLICY_SUFFIX));
		nfiles++;
		if (!vesmar_valid_privilege(privilege))
			error(shown_file, 0, "%s", unnamed);
		check(dirfd, name, shown_file);
		g_free(privilege);
		g_free(shown_file);
		g_free(file);
	}
	g_ptr_array_free(found, TRUE);
}

// A file wherever it lies, as if it were installed under its name.
void
checkpath(const char *path)
{
	char *shown_file = vesmar_escape(path);
	char *base = g_path_get_basename(path);
	bool named = g_str_has_suffix(base, VESMAR_POLICY_SUFFIX);
	if (named) {
		base[strlen(base) - strlen(VESMAR_POLICY_SUFFIX)] = '\0';
		named = vesmar_valid_privilege(base);
	}
	nfiles++;
	if (!named)
		error(shown_file, 0, "%s", unnamed);
	check(AT_FDCWD, path, shown_file);
	g_free(base);
	g_free(shown_file);
}

// A privilege's file in the directory dirfd, which is -1 when it could not
// be opened (as was reported then).
void
checkprivilege(int dirfd, const char *dir, const char *privilege)
{
	char *shown_privilege = vesmar_escape(privilege);
	nfiles++;
	if (!vesmar_valid_privilege(privilege)) {
		error(shown_privilege, 0, "not a valid privilege name");
	} else if (dirfd >= 0) {
		char *name = g_strconcat(privilege, VESMAR_POLICY_SUFFIX, nullptr);
		char *file = joined(dir, name);
		char *shown_file = vesmar_escape(file);
		check(dirfd, name, shown_file);
		g_free(shown_file);
		g_free(file);
		g_free(name);
	}
	g_free(shown_privilege);
}

// Reads and parses one file with the library's own functions, which
// report every error; then looks for what is valid but probably wrong.
void
check(int dirfd, const char *name, const char *file)
{
	char *data = nullptr;
	size_t length = 0;
	if (vesmar_policy_read(dirfd, name, file, &data, &length, &to_stdout) != RESULT_OK)
		return;
	vesmar_policy *policy = vesmar_policy_parse(data, length, file, &to_stdout);
	if (policy != nullptr) {
		pending = g_array_new(FALSE, FALSE, sizeof(finding));
		lint(data, length, policy);
		g_array_sort(pending, [](gconstpointer a, gconstpointer b) {
			size_t x = static_cast<const finding *>(a)->line;
			size_t y = static_cast<const finding *>(b)->line;
			return x < y ? -1 : x > y;
		});
		for (guint i = 0; i < pending->len; i++) {
			finding &w = g_array_index(pending, finding, i);
			report(file, w.line, w.kind, w.text);
			g_free(w.text);
		}
		g_array_free(pending, TRUE);
		pending = nullptr;
		vesmar_policy_free(policy);
	}
	g_free(data);
}

void
lint(const char *data, size_t length, const vesmar_policy *policy)
{
	for (size_t i = 0; i <= policy->n_resources; i++) {
		const vesmar_rules *r = i == 0 ? &policy->privilege : &policy->resources[i - 1];
		char *group = i == 0 ? g_strdup("Privilege")
				     : g_strconcat("Resource ", r->pattern, nullptr);
		names(data, length, group, "AllowUsers", r->allow_users, false, false);
		names(data, length, group, "AllowGroups", r->allow_groups, true, false);
		names(data, length, group, "DenyUsers", r->deny_users, false, true);
		names(data, length, group, "DenyGroups", r->deny_groups, true, true);
		// The first pattern that matches decides, so a pattern that an
		// earlier one covers never does.
		for (size_t j = 0; i > 0 && j < i - 1; j++) {
			const char *earlier = policy->resources[j].pattern;
			if (covers(earlier, r->pattern)) {
				note(vesmar_policy_line(data, length, group, nullptr), false,
				    "[Resource %s] never decides: the earlier [Resource %s] matches "
				    "all it matches", shown(r->pattern).c_str(), shown(earlier).c_str());
				break;
			}
		}
		g_free(group);
	}
}

// The entries of one list that the databases do not resolve, as the
// library resolves them, and '*' beside other entries, which makes them
// mean nothing. In an Allow list such an entry names nobody: a warning. In
// a Deny list the library answers every query of the group with an error:
// an error. A numeric entry of a user list, and of an Allow list of
// groups, is an id that needs no entry.
void
names(const char *data, size_t length, const char *group, const char *key,
    char *const *list, bool groups, bool deny)
{
	if (list == nullptr)
		return;
	size_t line = vesmar_policy_line(data, length, group, key);
	size_t n = 0;
	bool star = false;
	for (char *const *e = list; *e != nullptr; e++, n++) {
		if (strcmp(*e, "*") == 0) {
			star = true;
			continue;
		}
		unsigned long long v;
		if (vesmar_numeric(*e, &v) && !(groups && deny))
			continue;
		int err = 0;
		uid_t uid;
		bool member;
		vesmar_lookup r = groups ? vesmar_group_entry(*e, nullptr, &member, &err)
					 : vesmar_user_entry(*e, &uid, &err);
		if (r == VESMAR_FOUND)
			continue;
		const char *kind = groups ? "group" : "user";
		if (r == VESMAR_LOOKUP_FAILED)
			note(line, deny, "cannot look up %s %s in %s: %s", kind, shown(*e).c_str(), key,
			    g_strerror(err));
		else
			note(line, deny, "unknown %s %s in %s", kind, shown(*e).c_str(), key);
	}
	if (star && n > 1)
		note(line, false, "* beside other entries in %s", key);
}

// Whether every text that the glob q matches is matched by the glob p too:
// p is matched against q, its '*' taking any run of q (wildcards
// included), its '?' one character or '?' of q, its other characters only
// themselves. It may miss a cover (such as "*?" of "?*"), never claim a
// false one.
bool
covers(const char *p, const char *q)
{
	const char *star = nullptr, *resume = nullptr;
	while (*q != '\0') {
		if (*p == '*') {
			star = ++p;
			resume = q;
		} else if (*p == '?' && *q != '*') {
			p++;
			q = g_utf8_next_char(q);
		} else if (*p != '\0' && *p != '?' && *q != '*' && *q != '?' && *p == *q) {
			p++;
			q++;
		} else if (star != nullptr) {
			p = star;
			q = resume = g_utf8_next_char(resume);
		} else {
			return false;
		}
	}
	while (*p == '*')
		p++;
	return *p == '\0';
}

char *
joined(const char *dir, const char *name)
{
	return g_str_has_suffix(dir, "/") ? g_strconcat(dir, name, nullptr)
					  : g_strconcat(dir, "/", name, nullptr);
}

// A check whose findings were lost is no check: a failed write is
// reported and ends the run with status 1.
int
flushed(int status)
{
	if (fflush(stdout) == 0 && !ferror(stdout))
		return status;
	fprintf(stderr, "vesmar-check: cannot write standard output: %s\n",
	    g_strerror(errno != 0 ? errno : EIO));
	return 1;
}

void
usage()
{
	fprintf(stderr, "usage: vesmar-check [-q] [-d directory] [privilege | file ...]\n");
	exit(2);
}

}
