/*
 * Test double of the desktop notification library, built as
 * "libnotify.so.1" in a directory that a test puts on the library path.
 * Each entry logs one line "libnotify double: ..." with its arguments
 * through syslog, which the tests' syslog shim captures in order with the
 * tool's own lines; the unload is logged too. Built with
 * ZQ_NOTIFY_WITHOUT_SHOW it lacks notify_notification_show.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#define EXPORT __attribute__((visibility("default")))

static int the_notification;

__attribute__((format(printf, 1, 2))) static void record(const char *fmt, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	syslog(LOG_INFO, "libnotify double: %s\n", text);
}

static const char *text_or_null(const char *s) { return s ? s : "NULL"; }

EXPORT int notify_init(const char *app_name)
{
	const char *display = getenv("DISPLAY");
	const char *auth = getenv("XAUTHORITY");
	record("notify_init app=%s DISPLAY=%s XAUTHORITY=%s", text_or_null(app_name),
	       display ? display : "(unset)", auth ? auth : "(unset)");
	return 1;
}

EXPORT void *notify_notification_new(const char *summary, const char *body, const char *icon,
				     void *attach)
{
	record("notify_notification_new summary=%s body=%s icon=%s attach=%s",
	       text_or_null(summary), text_or_null(body), text_or_null(icon),
	       attach ? "set" : "NULL");
	return &the_notification;
}

EXPORT void notify_notification_set_timeout(void *notification, int timeout)
{
	record("notify_notification_set_timeout notification=%s timeout=%d",
	       notification == &the_notification ? "ours" : "other", timeout);
}

#ifndef ZQ_NOTIFY_WITHOUT_SHOW
EXPORT int notify_notification_show(void *notification, void **error)
{
	record("notify_notification_show notification=%s error=%s",
	       notification == &the_notification ? "ours" : "other", error ? "set" : "NULL");
	return 1;
}
#endif

__attribute__((destructor)) static void unloaded(void)
{
	record("unloaded");
}
