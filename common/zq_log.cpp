// The logging helper: syslog, or a test sink.
#include "zq_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {
std::atomic<zq_log_sink> log_sink{nullptr};
std::atomic<void *> log_sink_ctx{nullptr};
} // namespace

void zq_log_set_sink(zq_log_sink sink, void *ctx)
{
	log_sink_ctx.store(ctx);
	log_sink.store(sink);
}

void zq_vlog(int prio, const char *fmt, va_list ap)
{
	zq_log_sink sink = log_sink.load();
	if (!sink) {
		vsyslog(prio, fmt, ap);
		return;
	}
	int saved = errno; // "%m" must name the caller's error
	char text[4096];
	errno = saved;
	vsnprintf(text, sizeof(text), fmt, ap);
	sink(prio, text, log_sink_ctx.load());
	errno = saved;
}

void zq_vlog_at(int prio, const char *source, int line, const char *fmt,
		va_list ap)
{
	int saved = errno;
	char full[1024];
	snprintf(full, sizeof(full), "%s %d: %s", source, line, fmt);
	errno = saved;
	zq_vlog(prio, full, ap);
}

void zq_log(int prio, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	zq_vlog(prio, fmt, ap);
	va_end(ap);
}
