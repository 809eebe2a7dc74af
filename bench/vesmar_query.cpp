// Cost of one query of vesmar-is-privileged, in instructions as callgrind
// counts them (the whole process, start-up included): without -s beside
// vesmar_floor, a C program on GLib that makes the same user and group
// lookups and reads the same key file; with -s, against a private
// dbus-daemon; and with 10 beside 10,000 privilege files in the policy
// directory.
//
//	vesmar_query [path-of-vesmar-is-privileged]

#include "measure.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

extern char **environ;

namespace {

// Every privilege file gets this same text, so the policy directories differ only in how many
// files they hold.
const char policy[] =
    "# Who may restart services, and which.\n"
    "[Privilege]\n"
    "AllowUsers=root\n"
    "AllowGroups=wheel;sudo\n"
    "DenyUsers=nobody\n"
    "\n"
    "[Resource db-*]\n"
    "AllowGroups=dba\n"
    "DenyGroups=nogroup\n";

// Set in main before policy_dir and start_bus, which build their paths from it.
std::string scratch;

// A failure ends the whole program, so callers need no check.
void
write_file(const std::string &path, const char *content)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, content, strlen(content)) != ssize_t(strlen(content))) {
		perror(path.c_str());
		exit(1);
	}
	close(fd);
}

// A policy directory holding the benchmark's privilege and count - 1
// others.
std::string
policy_dir(const char *name, int count)
{
	std::string dir = scratch + "/" + name;
	mkdir(dir.c_str(), 0755);
	// The base name matches the "-p restart" of the query. A count of 10 gives this file and
	// other-1 to other-9.
	write_file(dir + "/restart.privilege", policy);
	for (int i = 1; i < count; i++)
		write_file(dir + "/other-" + std::to_string(i) + ".privilege", policy);
	return dir;
}

// A private message bus, listening in the scratch directory.
pid_t bus_pid = -1;

// Returns the address that the daemon prints, or an empty string when there is none; bus_pid is
// left for main to stop.
std::string
start_bus()
{
	std::string config = scratch + "/bus.conf";
	std::string text = "<busconfig>\n  <listen>unix:path=" + scratch +
	    "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
	    "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
	    "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
	    "    <allow receive_sender=\"*\"/>\n"
	    "  </policy>\n</busconfig>\n";
	write_file(config, text.c_str());
	int out[2];
	if (pipe(out) < 0)
		return "";
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// Descriptor 3 is the one that --print-address=3 names below.
	posix_spawn_file_actions_adddup2(&fa, out[1], 3);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	std::string cf = "--config-file=" + config;
	const char *argv[] = {"/usr/bin/dbus-daemon", "--nofork", "--nosyslog", cf.c_str(),
		"--print-address=3", nullptr};
	int r = posix_spawn(&bus_pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv),
	    environ);
	posix_spawn_file_actions_destroy(&fa);
	// With this end still open here, the read below would never see end of file if the daemon died
	// without printing.
	close(out[1]);
	char buf[512];
	// Blocks until the daemon has printed its address, so no separate wait for its start is
	// needed.
	ssize_t n = r == 0 ? read(out[0], buf, sizeof buf) : -1;
	close(out[0]);
	// The last byte is the newline after the address: 60 bytes read give 59 characters.
	return n > 1 ? std::string(buf, size_t(n) - 1) : "";
}

// The ratio lines in main use two blanks and a width of 50, which lines their values up with the
// 52 here.
void
print(const char *what, long long n)
{
	if (n < 0)
		printf("%-52s unavailable\n", what);
	else
		printf("%-52s %lld\n", what, n);
}

}

int
main(int argc, char **argv)
{
	std::string prog = argc > 1 ? argv[1] : std::string(VRAX_BIN_DIR) + "/vesmar-is-privileged";
	std::string floor = std::string(VRAX_BENCH_DIR) + "/vesmar_floor";
	char tmpl[] = "/tmp/vesmar-query.XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	// mkdtemp creates the directory with mode 0700.
	chmod(tmpl, 0755);
	scratch = tmpl;

	std::string ten = policy_dir("ten", 10);
	std::string many = policy_dir("many", 10000);
	// Shared by all the query runs, so that 10 and 10,000 files are compared with nothing but
	// VESMAR_POLICY_DIR changed.
	const std::vector<std::string> query = {prog, "-u", "root", "-p", "restart"};

	long long base = instructions({floor, "root", ten + "/restart.privilege"}, {}, 0);
	long long plain = instructions(query, {"VESMAR_POLICY_DIR=" + ten}, 0);
	long long with_many = instructions(query, {"VESMAR_POLICY_DIR=" + many}, 0);

	// Stays -1 when the bus or the connection fails; the other results are still printed, but the
	// exit status is 1.
	long long with_bus = -1;
	std::string address = start_bus();
	GDBusConnection *held = nullptr;
	GError *error = nullptr;
	// The message-bus flag makes GLib say Hello to the daemon, which is what assigns the unique
	// name used below.
	if (address.empty())
		fprintf(stderr, "dbus-daemon did not start\n");
	else if ((held = g_dbus_connection_new_for_address_sync(address.c_str(),
		      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
			  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		      nullptr, nullptr, &error)) == nullptr) {
		fprintf(stderr, "%s: %s\n", address.c_str(), error->message);
		g_error_free(error);
	}
	if (held != nullptr) {
		std::vector<std::string> q = query;
		q.push_back("-s");
		q.push_back(g_dbus_connection_get_unique_name(held));
		// The connection must stay open during this run, as its unique name exists on the bus only
		// that long.
		with_bus = instructions(q,
		    {"VESMAR_POLICY_DIR=" + ten, "DBUS_SYSTEM_BUS_ADDRESS=" + address}, 0);
		g_dbus_connection_close_sync(held, nullptr, nullptr);
		g_object_unref(held);
	}
	// The test matters: bus_pid starts as -1, and kill with -1 signals every process the caller
	// may signal.
	if (bus_pid > 0) {
		kill(bus_pid, SIGTERM);
		waitpid(bus_pid, nullptr, 0);
	}

	std::string rm = "rm -rf '" + scratch + "'";
	if (system(rm.c_str()) != 0)
		fprintf(stderr, "could not remove %s\n", scratch.c_str());

	printf("instructions of one run (callgrind)\n");
	print("  GLib floor (vesmar_floor: lookups, one key file)", base);
	print("  query without -s", plain);
	// Both counts must be positive, since -1 marks a failed run: 1200000 over 1000000 prints
	// 1.20x.
	if (base > 0 && plain > 0)
		printf("  %-50s %.2fx (target at most 1.30x)\n", "without -s / floor",
		    double(plain) / double(base));
	print("  query with -s (private dbus-daemon)", with_bus);
	print("  query, 10 privilege files", plain);
	print("  query, 10,000 privilege files", with_many);
	// The change is relative to the run with 10 files: 1000000 and 1030000 print +3.00%.
	if (plain > 0 && with_many > 0)
		printf("  %-50s %+.2f%% (target within 5%%)\n", "10,000 against 10 files",
		    100.0 * double(with_many - plain) / double(plain));
	// The status tells whether everything could be measured; a missed target does not change it.
	return base > 0 && plain > 0 && with_many > 0 && with_bus > 0 ? 0 : 1;
}
