/*
 * The floor for the vesmar_query benchmark: what a query cannot avoid
 * when written in C on GLib. It looks the user and its groups up in the
 * system databases and reads one key file with GLib, and nothing else.
 *
 *	vesmar_floor USER FILE
 */

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <glib.h>

int
main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	struct passwd *pw = getpwnam(argv[1]);
	if (pw == NULL)
		return 1;
	gid_t groups[256];
	int n = 256;
	if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &n) < 0)
		return 1;
	for (int i = 0; i < n; i++)
		getgrgid(groups[i]);

	char buf[65536];
	int fd = open(argv[2], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return 1;
	ssize_t len = read(fd, buf, sizeof buf);
	close(fd);
	if (len < 0)
		return 1;
	GKeyFile *kf = g_key_file_new();
	if (!g_key_file_load_from_data(kf, buf, (gsize)len, G_KEY_FILE_KEEP_TRANSLATIONS, NULL))
		return 1;
	gchar **names = g_key_file_get_groups(kf, NULL);
	for (gchar **g = names; *g != NULL; g++) {
		gchar **keys = g_key_file_get_keys(kf, *g, NULL, NULL);
		for (gchar **k = keys; *k != NULL; k++)
			g_strfreev(g_key_file_get_string_list(kf, *g, *k, NULL, NULL));
		g_strfreev(keys);
	}
	g_strfreev(names);
	g_key_file_free(kf);
	return 0;
}
