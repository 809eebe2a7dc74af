// Start-up cost of "test -f FILE": the instructions of one run as callgrind
// counts them, and the wall time of 1,000 runs spawned one after another.

#include "measure.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

	const std::vector<std::string> run = {test, "-f", file};
	if (spawn(run) != 0) {
		fprintf(stderr, "%s -f %s did not exit 0\n", test.c_str(), file);
		return 1;
	}

	long long counted = instructions(run);

	const int runs = 1000;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < runs; i++)
		if (spawn(run) != 0) {
			fprintf(stderr, "run %d failed\n", i);
			return 1;
		}
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	unlink(file);

	if (counted < 0)
		printf("instructions per run (callgrind): unavailable\n");
	else
		printf("instructions per run (callgrind): %lld (target at most 150000)\n",
		    counted);
	printf("wall time of %d runs: %.3f s (%.1f us a run)\n", runs, took.count(),
	    took.count() * 1e6 / runs);
	return counted >= 0 ? 0 : 1;
}
