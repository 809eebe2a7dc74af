/*
 * Runs programs as children and turns callgrind's report into one number. An instruction count is
 * an ordinary run with valgrind put in front of the command: its standard error goes to a
 * temporary log, which is searched for the total once the child has ended.
 */
#include "measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

int
spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
    const char *err)
{
	// The pointers borrow from args and env, which stay alive until the child has been waited for.
	std::vector<char *> argv, envp;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (char **e = environ; *e != nullptr; e++)
		envp.push_back(*e);
	for (const std::string &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, err ? err : "/dev/null",
	    O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t pid;
	int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	int status;
	// r is tested first, since pid names no child when the start failed.
	if (r != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

long long
instructions(const std::vector<std::string> &args, const std::vector<std::string> &env,
    int want)
{
	char log[] = "/tmp/bench-callgrind.XXXXXX";
	int fd = mkstemp(log);
	if (fd < 0)
		return -1;
	close(fd);
	std::vector<std::string> grind = {"valgrind", "--tool=callgrind",
		"--callgrind-out-file=/dev/null"};
	grind.insert(grind.end(), args.begin(), args.end());
	long long n = -1;
	// valgrind exits with the status of the program it ran.
	if (spawn(grind, env, log) == want) {
		if (FILE *f = fopen(log, "r")) {
			char line[512];
			// A line such as "==71== Collected : 140000" gives 140000: atoll skips the blank and
			// stops at the line's end.
			while (fgets(line, sizeof line, f))
				if (const char *at = strstr(line, "Collected :"))
					n = atoll(at + strlen("Collected :"));
			fclose(f);
		}
	} else {
		fprintf(stderr, "%s did not exit %d under callgrind\n", args[0].c_str(), want);
	}
	unlink(log);
	return n;
}
