// Start-up cost of "test -f FILE": the instructions of one run as callgrind
// counts them, and the wall time of 1,000 runs spawned one after another.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

// Runs argv with standard output and error going to the file out (or
// nowhere); returns the exit status, or -1.
int
spawn(const char *const *argv, const char *out)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, out ? out : "/dev/null",
	    O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t pid;
	int r = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (r != 0)
		return -1;
	int status;
	if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

}

int
main(int argc, char **argv)
{
	std::string test = argc > 1 ? argv[1] : std::string(VRAX_BIN_DIR) + "/test";
	char file[] = "/tmp/test-startup.XXXXXX";
	int fd = mkstemp(file);
	if (fd < 0) {
		perror("mkstemp");
		return 1;
	}
	close(fd);

	const char *run[] = {test.c_str(), "-f", file, nullptr};
	if (spawn(run, nullptr) != 0) {
		fprintf(stderr, "%s -f %s did not exit 0\n", test.c_str(), file);
		return 1;
	}

	char log[] = "/tmp/test-startup-callgrind.XXXXXX";
	close(mkstemp(log));
	const char *grind[] = {"/usr/bin/valgrind", "--tool=callgrind",
		"--callgrind-out-file=/dev/null", test.c_str(), "-f", file, nullptr};
	long long instructions = -1;
	if (spawn(grind, log) == 0) {
		if (FILE *f = fopen(log, "r")) {
			char line[512];
			while (fgets(line, sizeof line, f))
				if (const char *at = strstr(line, "Collected :"))
					instructions = atoll(at + strlen("Collected :"));
			fclose(f);
		}
	}
	unlink(log);

	const int runs = 1000;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < runs; i++)
		if (spawn(run, nullptr) != 0) {
			fprintf(stderr, "run %d failed\n", i);
			return 1;
		}
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	unlink(file);

	if (instructions < 0)
		printf("instructions per run (callgrind): unavailable\n");
	else
		printf("instructions per run (callgrind): %lld (target at most 150000)\n",
		    instructions);
	printf("wall time of %d runs: %.3f s (%.1f us a run)\n", runs, took.count(),
	    took.count() * 1e6 / runs);
	return instructions >= 0 ? 0 : 1;
}
