/*
 * Network transport: a device is an address and a device port; opening it
 * reads its device ID over SNMP and checks the URI's model, and each
 * channel is one TCP connection to the port of its service, some behind a
 * short line handshake. The mDNS host lookup is in netd_mdns.cpp, the
 * network URI makers in netd_uri.cpp.
 *
 * Every wait is a poll with a time-out (poll_until: a signal only
 * interrupts it, the wait goes on for its time left) and every send is
 * non-blocking (a full socket is waited for, within the bound, before the
 * next try), so a stalled or vanished peer ends in ZQMUX_ERR_TIMEOUT or
 * ZQMUX_ERR_IO, never a hang or a signal. poll, not select: descriptors
 * above FD_SETSIZE are safe.
 */
#define ZQ_LOG_SOURCE "io/zqmux/netd"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netd.h"
#include "zqmux_io.h"
#include "zq_log.h"

namespace {

constexpr int NETD_REPLY_GREETING = 220;
constexpr int NETD_REPLY_OK = 200;
constexpr int NETD_REPLY_WAIT_SEC = 2;
constexpr int NETD_REPLY_SIZE = 256;
constexpr int NETD_CLOSE_PAUSE_SEC = 1;
static_assert(NETD_REPLY_SIZE <= CHANNEL_BUFFER_SIZE, "kept reply bytes fit the read buffer");

// Milliseconds for poll from whole seconds; negative counts as 0.
int wait_ms(int sec)
{
	if (sec <= 0)
		return 0;
	return sec > INT_MAX / 1000 ? INT_MAX : sec * 1000;
}

int clamp_int(long v)
{
	return (int)std::clamp<long>(v, INT_MIN, INT_MAX);
}
const char *uri_of(const zqmux_channel *channel)
{
	return device_of(channel)->uri;
}

int netd_socket_write(zqmux_channel *channel, const void *buf, int size, int sectime,
		      int *bytes_written);
int netd_socket_read(zqmux_channel *channel, void *buf, int size, int sectime,
		     int *bytes_read);

// Keeps bytes that a reply's receive brought after its line: they are the
// channel's own, for its next reads (as much as the read buffer holds).
void keep_after_line(zqmux_channel *channel, const char *buf, int n)
{
	const char *nl = static_cast<const char *>(memchr(buf, '\n', (size_t)n));
	if (nl == nullptr)
		return;
	int rest = (int)(buf + n - (nl + 1));
	int end = channel->read_index + channel->read_count;
	rest = std::min(rest, CHANNEL_BUFFER_SIZE - end);
	memcpy(channel->read_buf + end, nl + 1, (size_t)rest);
	channel->read_count += rest;
}

// Leading number of the device's next reply, 0 when none came. One read:
// a reply cut across two segments is read as far as the first one goes.
int netd_read_reply_code(zqmux_channel *channel)
{
	char buf[NETD_REPLY_SIZE + 1];
	int n = 0;
	if (netd_socket_read(channel, buf, NETD_REPLY_SIZE, NETD_REPLY_WAIT_SEC, &n) != ZQMUX_OK)
		return 0;
	keep_after_line(channel, buf, n);
	buf[n] = 0;
	return clamp_int(strtol(buf, nullptr, 10));
}

void send_line(int fd, const char *text)
{
	// Result not tested: the reply that should follow tells.
	(void)send(fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Connects fd to addr within netd_waits.connect_sec; false with errno set.
bool connect_bounded(int fd, const sockaddr_in &addr)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		return false;
	int r = connect(fd, (const sockaddr *)&addr, sizeof(addr));
	// Interrupted, the connect goes on by itself, as one in progress does.
	if (r < 0 && (errno == EINPROGRESS || errno == EINTR)) {
		int w = wait_for(fd, POLLOUT, wait_ms(netd_waits.connect_sec));
		if (w == 0) {
			errno = ETIMEDOUT;
			return false;
		}
		if (w < 0)
			return false;
		int err = 0;
		socklen_t len = sizeof(err);
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
			return false;
		if (err) {
			errno = err;
			return false;
		}
		r = 0;
	}
	if (r < 0)
		return false;
	return fcntl(fd, F_SETFL, flags) == 0;
}

enum class after_connect { nothing, scan_check, handshake };

// What a service's socket open logs when the socket cannot be made and
// when its connect fails: each service its own lines.
struct failure_logs {
	void (*open_failed)(int port, const char *uri);
	void (*connect_failed)(int port, const char *uri);
};

constexpr failure_logs print_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open print port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to print port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs scan_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open scan port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to scan err=%d port %d: %m %s\n", errno, port,
		       uri);
	},
};
constexpr failure_logs generic_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs ews_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open ews port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to ews port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs soap_scan_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open soap-scan port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to soap-scan port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs soap_fax_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open soap-fax port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to soap-fax port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs marvell_scan_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open marvell-scan port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to marvell-scan port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs marvell_fax_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open marvell-fax port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to marvell-fax port %d: %m %s\n", port, uri);
	},
};
constexpr failure_logs ledm_scan_logs = {
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to open ledm-scan port %d: %m %s\n", port, uri);
	},
	[](int port, const char *uri) {
		ZQ_LOG(LOG_ERR, "unable to connect to ledm-scan port %d: %m %s\n", port, uri);
	},
};

using port_list = std::array<int, SNMP_COMMUNITY_COUNT>; // by device port

// Indexed by device port; the quillon lists serve device port 1 only.
constexpr port_list print_ports = {0, 9100, 9101, 9102};
constexpr port_list scan_ports = {0, 9290, 9291, 9292};
constexpr port_list scan_ports_quillon = {0, 8290, 0, 0};
constexpr port_list generic_ports = {0, 9220, 9221, 9222};
constexpr port_list generic_ports_quillon = {0, 8292, 0, 0};

// A service on one TCP port whatever the device port.
constexpr port_list fixed_port(int port)
{
	return {port, port, port, port};
}

// The connection of a channel number. The quillon io mode has ports of
// its own and no step after the connect.
struct service_port {
	int channel;
	bool connects;
	port_list ports;
	port_list quillon_ports;
	after_connect then;
	const failure_logs *logs;
};

constexpr service_port service_ports[] = {
	{1, false, {}, {}, after_connect::nothing, nullptr}, // zq-message
	{2, true, print_ports, print_ports, after_connect::nothing, &print_logs},
	{4, true, scan_ports, scan_ports_quillon, after_connect::scan_check, &scan_logs},
	{7, true, generic_ports, generic_ports_quillon, after_connect::handshake, &generic_logs},
	{14, true, generic_ports, generic_ports_quillon, after_connect::handshake, &generic_logs},
	{15, true, generic_ports, generic_ports_quillon, after_connect::handshake, &generic_logs},
	{17, true, generic_ports, generic_ports_quillon, after_connect::handshake, &generic_logs},
	{18, true, fixed_port(80), fixed_port(80), after_connect::nothing, &ews_logs},
	{19, true, fixed_port(8289), fixed_port(8289), after_connect::nothing, &soap_scan_logs},
	{20, true, fixed_port(8295), fixed_port(8295), after_connect::nothing, &soap_fax_logs},
	{21, true, fixed_port(8290), fixed_port(8290), after_connect::nothing, &marvell_scan_logs},
	{22, true, fixed_port(8285), fixed_port(8285), after_connect::nothing, &marvell_fax_logs},
	{23, true, fixed_port(8080), fixed_port(8080), after_connect::nothing, &ledm_scan_logs},
	{24, true, fixed_port(8080), fixed_port(8080), after_connect::nothing, &ledm_scan_logs},
};

const service_port *service_port_of(int channel)
{
	for (const service_port &s : service_ports)
		if (s.channel == channel)
			return &s;
	return nullptr;
}

// The scan port answers 0 (or nothing) when it takes the connection.
bool scan_check(zqmux_channel *channel, int port)
{
	int code = netd_read_reply_code(channel);
	if (code == 0)
		return true;
	ZQ_LOG(LOG_ERR, "invalid scan response %d port %d %s\n", code, port, uri_of(channel));
	return false;
}

bool expect_reply(zqmux_channel *channel, int want, int port)
{
	int code = netd_read_reply_code(channel);
	if (code == want)
		return true;
	ZQ_LOG(LOG_ERR, "invalid response %d port %d %s\n", code, port, uri_of(channel));
	return false;
}

// Greeting 220, "open N" answered 200, "data" answered 200.
bool generic_handshake(zqmux_channel *channel, int port)
{
	if (!expect_reply(channel, NETD_REPLY_GREETING, port))
		return false;
	char line[32];
	snprintf(line, sizeof(line), "open %d\n", channel->index);
	send_line(channel->tcp_socket, line);
	if (!expect_reply(channel, NETD_REPLY_OK, port))
		return false;
	send_line(channel->tcp_socket, "data\n");
	return expect_reply(channel, NETD_REPLY_OK, port);
}

int netd_socket_open(zqmux_channel *channel)
{
	zqmux_device *device = device_of(channel);
	int dport = device->port;
	bool quillon = device->io_mode == ZQMUX_IO_MODE_DOT4_QUILLON;
	const service_port *service = service_port_of(channel->index);
	if (service == nullptr) {
		ZQ_LOG(LOG_ERR, "unsupported service %d %s\n", channel->index, device->uri);
		return ZQMUX_ERR_INVALID_SERVICE;
	}
	if (!service->connects)
		return ZQMUX_OK;
	int tcp_port = quillon ? service->quillon_ports[dport] : service->ports[dport];
	after_connect then = quillon ? after_connect::nothing : service->then;

	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((uint16_t)tcp_port);
	addr.sin_addr.s_addr = inet_addr(device->ip);

	socket_owner fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (fd.get() < 0) {
		service->logs->open_failed(tcp_port, device->uri);
		return ZQMUX_ERR_IO;
	}
	channel->tcp_socket = fd.get();
	channel->read_index = channel->read_count = 0;

	bool ok = connect_bounded(fd.get(), addr);
	if (!ok) {
		service->logs->connect_failed(tcp_port, device->uri);
	} else if (then == after_connect::scan_check) {
		ok = scan_check(channel, tcp_port);
	} else if (then == after_connect::handshake) {
		ok = generic_handshake(channel, tcp_port);
	}
	if (!ok) {
		channel->tcp_socket = -1; // the owner closes it
		return ZQMUX_ERR_IO;
	}
	fd.release();
	return ZQMUX_OK;
}

// Reads what comes in on fd and drops it, until the peer ends its side
// or deadline.
void drain_until(int fd, netd_clock::time_point deadline)
{
	char buf[4096];
	while (poll_until(fd, POLLIN, deadline) > 0) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n == 0 || (n < 0 && errno != EAGAIN))
			return;
		if (netd_clock::now() >= deadline) // a peer that never stops sending
			return;
	}
}

int netd_socket_close(zqmux_channel *channel)
{
	int fd = channel->tcp_socket;
	if (fd != -1) {
		// The pause lets the device finish with the connection before the
		// next one. A socket closed with unread input resets the connection
		// and drops what is still queued for the device: its sending side
		// ends first (the device gets the data, then the end of the stream)
		// and what the device sends is read off until it ends its side too.
		auto pause_end = netd_clock::now() + std::chrono::seconds(NETD_CLOSE_PAUSE_SEC);
		shutdown(fd, SHUT_WR);
		drain_until(fd, pause_end);
		close(fd);
		poll_until(-1, 0, pause_end); // the rest of the pause
	}
	channel->tcp_socket = -1;
	channel->read_index = channel->read_count = 0;
	return ZQMUX_OK;
}

int netd_socket_write(zqmux_channel *channel, const void *buf, int size, int,
		      int *bytes_written)
{
	*bytes_written = 0;
	int fd = channel->tcp_socket;
	if (fd == -1) {
		ZQ_LOG(LOG_ERR, "invalid data link socket=%d %s\n", fd, uri_of(channel));
		return ZQMUX_ERR_INVALID_STATE;
	}
	const unsigned char *p = static_cast<const unsigned char *>(buf);
	int sent = 0, last = 0;
	bool waiting = false;
	netd_clock::time_point piece_end;
	while (sent < size) {
		// A socket with room takes the piece at once; only one without
		// waits for writability, up to the bound, before the send. The
		// bound is the piece's whole wait, however often it is resumed.
		ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			if (!waiting)
				piece_end = netd_clock::now() +
					    std::chrono::milliseconds(wait_ms(netd_waits.write_sec));
			waiting = true;
			int w = poll_until(fd, POLLOUT, piece_end);
			if (w == 0 || (w < 0 && netd_clock::now() >= piece_end)) {
				ZQ_LOG(LOG_ERR, "timeout write_channel %s\n", uri_of(channel));
				return ZQMUX_ERR_TIMEOUT;
			}
			continue; // a failed wait does not stop the write
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			ZQ_LOG(LOG_ERR, "unable to write_channel: %m %s\n", uri_of(channel));
			return ZQMUX_ERR_IO;
		}
		sent += (int)n;
		last = (int)n;
		waiting = false;
		*bytes_written = sent;
	}
	ZQ_LOG(LOG_INFO, "write socket=%d len=%d size=%d\n", fd, last, size);
	log_hex_dump(buf, std::min(last, 32));
	return ZQMUX_OK;
}

int netd_socket_read(zqmux_channel *channel, void *buf, int size, int sectime, int *bytes_read)
{
	*bytes_read = 0;
	int fd = channel->tcp_socket;
	if (fd == -1) {
		ZQ_LOG(LOG_ERR, "invalid data link socket=%d %s\n", fd, uri_of(channel));
		return ZQMUX_ERR_INVALID_STATE;
	}
	ssize_t n;
	if (channel->read_count > 0) {
		// Bytes that came with a reply go before any new ones.
		n = drain_read_buffer(channel, buf, size);
	} else {
		int w = wait_for(fd, POLLIN, wait_ms(sectime));
		if (w < 0) {
			ZQ_LOG(LOG_ERR, "unable to read_channel: %m %s\n", uri_of(channel));
			return ZQMUX_ERR_IO;
		}
		if (w == 0) {
			ZQ_LOG(LOG_ERR, "timeout read_channel sec=%d %s\n", sectime, uri_of(channel));
			return ZQMUX_ERR_TIMEOUT;
		}
		n = recv(fd, buf, std::max(size, 0), MSG_DONTWAIT);
		if (n < 0) {
			ZQ_LOG(LOG_ERR, "unable to read_channel: %m %s\n", uri_of(channel));
			return ZQMUX_ERR_IO;
		}
	}
	ZQ_LOG(LOG_INFO, "read socket=%d len=%d size=%d\n", fd, (int)n, size);
	log_hex_dump(buf, std::min((int)n, 32));
	*bytes_read = (int)n;
	return ZQMUX_OK;
}

const channel_ops netd_channel_ops = {
	.open = netd_socket_open,
	.close = netd_socket_close,
	.write = netd_socket_write,
	.read = netd_socket_read,
};

// Nothing runs the packet layers on a network device.
int netd_no_raw_write(int, const void *, int, int) { return -EIO; }
int netd_no_raw_read(int, void *, int, int) { return -EIO; }

int netd_device_open(zqmux_device *device)
{
	mutex_guard lock(device->mutex);

	netd_address_from_uri(device->uri, device->ip, sizeof(device->ip));

	device->port = 1;
	if (const char *p = uri_param(device->uri, "port=")) {
		long port = strtol(p, nullptr, 10);
		if (!valid_device_port(port)) {
			ZQ_LOG(LOG_ERR, "invalid ip port=%d\n", clamp_int(port));
			return ZQMUX_ERR_INVALID_PORT;
		}
		device->port = (int)port;
	}

	if (netd_snmp_device_id(device->ip, device->port, device->id) == 0)
		return ZQMUX_ERR_IO;

	char uri_model[MODEL_BUFFER_SIZE], id_model[MODEL_BUFFER_SIZE];
	model_from_uri(device->uri, uri_model, sizeof(uri_model));
	model_from_device_id(device->id, id_model, sizeof(id_model));
	if (strcmp(uri_model, id_model) != 0) {
		ZQ_LOG(LOG_ERR, "invalid uri model %s != %s\n", uri_model, id_model);
		return ZQMUX_ERR_INVALID_URI;
	}
	return ZQMUX_OK;
}

int netd_device_close(zqmux_device *device)
{
	mutex_guard lock(device->mutex);
	device->id[0] = 0;
	return ZQMUX_OK;
}

int netd_get_device_id(zqmux_device *device, char *buf, int size, int *bytes_read)
{
	*bytes_read = 0;
	mutex_guard lock(device->mutex);
	int n = netd_snmp_device_id(device->ip, device->port, device->id);
	*bytes_read = n;
	if (n == 0)
		return ZQMUX_ERR_IO;
	memcpy(buf, device->id, std::clamp(size, 0, n));
	return ZQMUX_OK;
}

int netd_get_device_status(zqmux_device *, unsigned int *status)
{
	*status = PORT_STATUS_NO_FAULT;
	return ZQMUX_OK;
}

int netd_channel_open(zqmux_device *device, const char *name, int *cd)
{
	int index;
	int ret = channel_index_for_service(device, name, &index);
	if (ret != ZQMUX_OK)
		return ret;

	mutex_guard lock(device->mutex);
	zqmux_channel *channel = &device->channel[index];
	if (!claim_channel(device, index, name, netd_channel_ops)) {
		ZQ_LOG(LOG_ERR, "%s channel=%d is busy, used by [%d], clientCnt=%d channelCnt=%d\n",
		       name, index, channel->owner_pid, channel->clientCnt, device->channelCnt);
		return ZQMUX_ERR_BUSY;
	}
	channel->tcp_socket = -1;
	ZQ_LOG(LOG_INFO, "new %s channel=%d clientCnt=%d channelCnt=%d\n",
	       channel->service_name, index, channel->clientCnt, device->channelCnt);

	ret = channel->ops.open(channel);
	if (ret != ZQMUX_OK) {
		release_channel(device, channel);
		ZQ_LOG(LOG_INFO, "removed %s channel=%d clientCnt=%d channelCnt=%d\n",
		       channel->service_name, index, channel->clientCnt, device->channelCnt);
		return ret;
	}
	*cd = index;
	return ZQMUX_OK;
}

int netd_channel_close(zqmux_device *device, zqmux_channel *channel)
{
	mutex_guard lock(device->mutex);
	// Two closes of one channel can both pass the API's unlocked guard;
	// the one that comes second finds the record freed.
	if (channel->clientCnt <= 0) {
		ZQ_LOG(LOG_ERR, "invalid channel_close state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	int ret = channel->ops.close(channel);
	release_channel(device, channel);
	ZQ_LOG(LOG_INFO, "removed %s channel=%d clientCnt=%d channelCnt=%d\n",
	       channel->service_name, channel->index, channel->clientCnt, device->channelCnt);
	return ret;
}

int netd_channel_write(zqmux_device *device, zqmux_channel *channel, const void *buf,
		       int size, int sectime, int *bytes_written)
{
	mutex_guard lock(device->mutex);
	return channel->ops.write(channel, buf, size, sectime, bytes_written);
}

int netd_channel_read(zqmux_device *device, zqmux_channel *channel, void *buf, int size,
		      int sectime, int *bytes_read)
{
	if (device->io_mode == ZQMUX_IO_MODE_UNI) {
		ZQ_LOG(LOG_ERR, "invalid channel_read io_mode=%d\n", device->io_mode);
		return ZQMUX_ERR_INVALID_STATE;
	}
	mutex_guard lock(device->mutex);
	return channel->ops.read(channel, buf, size, sectime, bytes_read);
}

} // namespace

netd_wait_settings netd_waits = {.write_sec = 45, .connect_sec = 15};

const device_ops netd_device_ops = {
	.write = netd_no_raw_write,
	.read = netd_no_raw_read,
	.open = netd_device_open,
	.close = netd_device_close,
	.get_device_id = netd_get_device_id,
	.get_device_status = netd_get_device_status,
	.channel_open = netd_channel_open,
	.channel_close = netd_channel_close,
	.channel_write = netd_channel_write,
	.channel_read = netd_channel_read,
};
int netd_snmp_device_id(const char *ip, int port, char *buf)
{
	int type, pml_result, result;
	unsigned n = GetSnmp(ip, port, DEVICE_ID_OID, buf, DEVICE_ID_SIZE - 1, &type,
			     &pml_result, &result);
	buf[n] = 0;
	if (n == 0) {
		ZQ_LOG(LOG_ERR, "unable to read device-id\n");
		return 0;
	}
	return (int)n;
}
