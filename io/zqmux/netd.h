/*
 * Internals shared by the files of the network side (netd.cpp,
 * netd_mdns.cpp, netd_uri.cpp), which all log as "io/zqmux/netd". Not
 * installed.
 */
#ifndef ZQMUX_NETD_H
#define ZQMUX_NETD_H

#include <poll.h>
#include <unistd.h>

#include <utility>

#include "pml.h"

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

// 1 ready, 0 time-out, -1 failure (errno set).
inline int wait_for(int fd, short events, int ms)
{
	pollfd p{fd, events, 0};
	return poll(&p, 1, ms);
}

inline bool valid_device_port(long port)
{
	return port >= 0 && port < SNMP_COMMUNITY_COUNT;
}

#endif
