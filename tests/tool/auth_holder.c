/*
 * Stands in for an X server in the process list: whatever its arguments
 * (e.g. "-auth FILE"), it creates the file named by ZQT_READY, so that
 * the test knows its command line is in place, then only waits, at most
 * a minute. With ZQT_NONDUMPABLE set and not empty it first makes itself
 * non-dumpable, as any process may. With ZQT_SETUID set and not empty it
 * starts only when it really runs set-user-id (a file system mounted
 * nosuid ignores the bit), so that such a case cannot pass as a plain
 * holder. Tests run it inside a PID namespace, which ends it with the
 * namespace.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(void)
{
	const char *setuid_run = getenv("ZQT_SETUID");
	if (setuid_run && *setuid_run && geteuid() == getuid())
		return 2;
	const char *nodump = getenv("ZQT_NONDUMPABLE");
	if (nodump && *nodump && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
		return 1;
	const char *ready = getenv("ZQT_READY");
	if (ready) {
		int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		if (fd >= 0)
			close(fd);
	}
	for (int i = 0; i < 60; i++)
		sleep(1);
	return 0;
}
