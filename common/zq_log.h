/*
 * The one logging helper of the library, the utilities and the tool.
 *
 * Every message is one system-log call. A file defines ZQ_LOG_SOURCE
 * (its source path, e.g. "io/zqmux/netd") before including this header,
 * and ZQ_LOG puts "path line: " in front of the format, so the line
 * "io/zqmux/netd 838: invalid ip 10.0.0.5" is built by syslog itself.
 * "%m" works: glibc's printf family expands it.
 */
#ifndef ZQ_COMMON_ZQ_LOG_H
#define ZQ_COMMON_ZQ_LOG_H

#include <stdarg.h>
#include <syslog.h>

#define ZQ_STR2(x) #x
#define ZQ_STR(x) ZQ_STR2(x)

#define ZQ_LOG(prio, fmt, ...) \
	zq_log((prio), ZQ_LOG_SOURCE " " ZQ_STR(__LINE__) ": " fmt __VA_OPT__(, ) __VA_ARGS__)

/* vsyslog with the default tag and facility; no openlog is ever made. */
void zq_log(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zq_vlog(int prio, const char *fmt, va_list ap);
/* As zq_vlog behind the prefix "source line: " given as values, for a
 * message whose text and place are data (the packet engine logs each
 * layer's texts under that layer's path and the line of its table). */
void zq_vlog_at(int prio, const char *source, int line, const char *fmt,
		va_list ap);

/*
 * Test hook: with a sink set, messages are formatted and handed to it
 * instead of the system log. The text keeps its "path line: " prefix.
 */
typedef void (*zq_log_sink)(int prio, const char *text, void *ctx);
void zq_log_set_sink(zq_log_sink sink, void *ctx);

#endif
