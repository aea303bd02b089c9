/*
 * Internals of the network side, shared by its files (netd.cpp,
 * netd_mdns.cpp, netd_uri.cpp, which all log as "io/zqmux/netd") and
 * with pml.cpp, which takes a network URI's address from here. Not
 * installed.
 */
#ifndef ZQMUX_NETD_H
#define ZQMUX_NETD_H

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "snmp.h"

constexpr int MODEL_BUFFER_SIZE = 128;

// Closes a socket descriptor.
class socket_owner {
public:
	explicit socket_owner(int fd = -1) : fd_(fd) {}
	~socket_owner()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	socket_owner(const socket_owner &) = delete;
	socket_owner &operator=(const socket_owner &) = delete;
	int get() const { return fd_; }
	int release() { return std::exchange(fd_, -1); }

private:
	int fd_;
};

using netd_clock = std::chrono::steady_clock;

// Every wait of the network side: polls fd for events until deadline.
// 1 ready, 0 time-out, -1 failure (errno set). A signal neither ends the
// wait nor starts it anew: it goes on for the time left. Polls once even
// when the deadline has passed; fd -1 only waits the time out.
inline int poll_until(int fd, short events, netd_clock::time_point deadline)
{
	for (;;) {
		auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - netd_clock::now());
		pollfd p{fd, events, 0};
		int r = poll(&p, 1, (int)std::clamp<long long>(left.count(), 0, INT_MAX));
		if (r >= 0 || errno != EINTR)
			return r;
	}
}

// poll_until ms milliseconds from now (0 or less: a look without waiting).
inline int wait_for(int fd, short events, int ms)
{
	return poll_until(fd, events, netd_clock::now() + std::chrono::milliseconds(std::max(ms, 0)));
}

constexpr int MDNS_LOOKUP_SEC = 10;

/* The host's IPv4 address into ip_out (>= 16 bytes) by mDNS, within
 * 2 x sec + 1 queries half a second apart (netd_mdns.cpp). */
int mdns_lookup(const char *host, int sec, char *ip_out);

/* The address of a network URI into buf: address_from_uri's, or for a
 * URI with neither "device=" nor "ip=" its "zc=" host looked up by mDNS
 * (up to MDNS_LOOKUP_SEC). The characters written; 0 and the empty text
 * when there is none or the lookup fails. */
int netd_address_from_uri(const char *uri, char *buf, int size);

/* The device ID of the agent at ip into buf (DEVICE_ID_SIZE bytes, always
 * terminated); the byte count, 0 on failure. */
int netd_snmp_device_id(const char *ip, int port, char *buf);

/* Waits of the network transport that its callers cannot choose. */
struct netd_wait_settings {
	int write_sec;   // writability before each piece of a channel write
	int connect_sec; // bound on one TCP connect
};
/* NETD_WRITE_WAIT_SEC (45) and NETD_CONNECT_WAIT_SEC (15); tests shorten them. */
extern netd_wait_settings netd_waits;

#endif
