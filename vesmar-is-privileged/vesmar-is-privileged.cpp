/*
 * vesmar-is-privileged -u <uid> -p <privilege> [-r <resource>]
 *     [-s <system-bus-connection-name>] [-hVv]
 *
 * Asks the system policy whether a user holds a privilege, optionally for
 * a resource. Exit status 0 when allowed, 1 otherwise.
 */

#include <errno.h>
#include <getopt.h>
#include <stdio.h>

#include <glib.h>

#include "libvesmar.h"

namespace {

constexpr char version[] = "vesmar-is-privileged version 0.2\n";

constexpr option longopts[] = {
	{"user", required_argument, nullptr, 'u'},
	{"system-bus-unique-name", required_argument, nullptr, 's'},
	{"resource", required_argument, nullptr, 'r'},
	{"privilege", required_argument, nullptr, 'p'},
	{"help", no_argument, nullptr, 'h'},
	{"verbose", no_argument, nullptr, 'v'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

void usage(const char *name);
int flushed(int status, int error = 0);

}

int
main(int argc, char **argv)
{
	const char *user = nullptr, *privilege = nullptr, *resource = nullptr;
	const char *bus_name = nullptr;
	bool verbose = false;
	int c;

	// The arguments stay in argv until exit, so they are used in place; a
	// repeated option replaces the earlier one.
	while ((c = getopt_long(argc, argv, "u:r:p:s:hVv", longopts, nullptr)) != -1) {
		switch (c) {
		case 'u':
			user = optarg;
			break;
		case 's':
			bus_name = optarg;
			break;
		case 'r':
			resource = optarg;
			break;
		case 'p':
			privilege = optarg;
			break;
		case 'v':
			verbose = true;
			break;
		case 'h':
			usage(argv[0]);
			return 0;
		case 'V':
			printf("%s", version);
			return flushed(0);
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (user == nullptr || privilege == nullptr) {
		usage(argv[0]);
		return 1;
	}

	if (verbose) {
		printf("user      = '%s'\n", user);
		printf("privilege = '%s'\n", privilege);
		if (resource != nullptr)
			printf("resource  = '%s'\n", resource);
	}

	libvesmar_context *context = libvesmar_new_context(nullptr);
	if (context == nullptr) {
		g_log(nullptr, G_LOG_LEVEL_WARNING, "Cannot get libvesmar context");
		return flushed(1);
	}

	int is_allowed = 0, needs_auth = 0;
	int result = libvesmar_is_uid_allowed_for_privilege(context, bus_name, user,
	    privilege, resource, &is_allowed, &needs_auth, nullptr);
	int status = 1;
	bool show = false;
	switch (unsigned(result)) {
	case RESULT_OK:
		status = is_allowed != 0 ? 0 : 1;
		show = true;
		break;
	case RESULT_ERROR:
		g_log(nullptr, G_LOG_LEVEL_WARNING, "Error determing whether user is privileged.");
		show = true;
		break;
	case RESULT_INVALID_CONTEXT:
		g_print("Invalid context.\n");
		break;
	case RESULT_NOT_PRIVILEGED:
		g_print("Not privileged.\n");
		break;
	case RESULT_NO_SUCH_PRIVILEGE:
		g_print("No such privilege '%s'.\n", privilege);
		break;
	case RESULT_NO_SUCH_USER:
		g_print("No such user '%s'.\n", user);
		break;
	default:
		show = true;
		break;
	}
	// g_print writes at once: the error of a write it lost is known now.
	int lost = ferror(stdout) ? errno : 0;
	if (verbose && show) {
		printf("result %d\n", result);
		printf("is_allowed %d\n", is_allowed);
	}
	libvesmar_free_context(context);
	return flushed(status, lost);
}

namespace {

// An answer is never "allowed" without its output: standard output is
// flushed before exit, and a failed write (error, when it is known already)
// is reported and ends the run with status 1.
int
flushed(int status, int error)
{
	if (fflush(stdout) != 0)
		error = errno;
	else if (ferror(stdout) && error == 0)
		error = EIO;
	if (error == 0)
		return status;
	g_log(nullptr, G_LOG_LEVEL_WARNING, "Cannot write standard output: %s",
	    g_strerror(error));
	return 1;
}

void
usage(const char *name)
{
	fprintf(stderr, "%s", version);
	fprintf(stderr, "\nusage : %s -u <uid> -p <privilege> [-r <resource>]\n"
	    "        [-s <system-bus-connection-name>]", name);
	fprintf(stderr, "\nOptions:\n"
	    "    -u, --user                    Username or user id\n"
	    "    -s, --system-bus-unique-name  Unique system bus connection name\n"
	    "    -r, --resource                Resource\n"
	    "    -p, --privilege               Privilege to test for\n"
	    "    -h, --help                    Show this information and exit\n"
	    "    -v, --verbose                 Verbose operation\n"
	    "    -V, --version                 Print version number\n"
	    "\n"
	    "Queries system policy whether a given user is allowed for a given\n"
	    "privilege for a given resource. The resource may be omitted.\n"
	    "\n");
}

}
