/*
 * Preloaded under programs in process tests: every syslog call appends
 * "PRIO TEXT" (TEXT as formatted, "%m" expanded) as one line to the file
 * named by ZQ_TEST_LOG. Without ZQ_TEST_LOG nothing is written.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static void capture(int prio, const char *fmt, va_list ap)
{
	int saved = errno;
	const char *path = getenv("ZQ_TEST_LOG");
	if (!path)
		return;
	char text[8192];
	int n = snprintf(text, sizeof(text), "%d ", LOG_PRI(prio));
	errno = saved;
	vsnprintf(text + n, sizeof(text) - n, fmt, ap);
	size_t len = strlen(text);
	if (len == 0 || text[len - 1] != '\n') {
		if (len < sizeof(text) - 1)
			text[len++] = '\n';
		else
			text[len - 1] = '\n';
	}
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		ssize_t w = write(fd, text, len);
		(void)w;
		close(fd);
	}
	errno = saved;
}

EXPORT void vsyslog(int prio, const char *fmt, va_list ap) { capture(prio, fmt, ap); }
EXPORT void __vsyslog_chk(int prio, int flag, const char *fmt, va_list ap)
{
	(void)flag;
	capture(prio, fmt, ap);
}
EXPORT void syslog(int prio, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(prio, fmt, ap);
	va_end(ap);
}
EXPORT void __syslog_chk(int prio, int flag, const char *fmt, ...)
{
	(void)flag;
	va_list ap;
	va_start(ap, fmt);
	capture(prio, fmt, ap);
	va_end(ap);
}
EXPORT void openlog(const char *ident, int option, int facility)
{
	(void)ident;
	(void)option;
	(void)facility;
}
EXPORT void closelog(void) {}
