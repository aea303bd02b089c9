/*
 * Network transport: a device is an address and a device port; opening it
 * reads its device ID over SNMP and checks the URI's model, and each
 * channel is one TCP connection to the port of its service, some behind a
 * short line handshake. Also the mDNS host lookup (one A query, the first
 * machine that answers for the name is the host) and the network URI
 * makers.
 *
 * Every wait is a poll with a time-out and every send is non-blocking (a
 * full socket is waited for, within the bound, before the next try), so a
 * stalled or vanished peer ends in ZQMUX_ERR_TIMEOUT or ZQMUX_ERR_IO,
 * never a hang or a signal. poll, not select: descriptors above
 * FD_SETSIZE are safe.
 */
#define ZQ_LOG_SOURCE "io/zqmux/netd"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pml.h"
#include "zq_log.h"

namespace {

constexpr int MDNS_PORT = 5353;
constexpr const char *MDNS_GROUP = "224.0.0.251";
constexpr int MDNS_TRY_WAIT_MS = 500;
constexpr int MDNS_BUFFER_SIZE = 256;
constexpr size_t MDNS_HOST_MAX = 232; // name text, labels and query in 256 bytes

constexpr int NETD_REPLY_GREETING = 220;
constexpr int NETD_REPLY_OK = 200;
constexpr int NETD_REPLY_WAIT_SEC = 2;
constexpr int NETD_CLOSE_PAUSE_SEC = 1;
constexpr int MODEL_BUFFER_SIZE = 128;

// Indexed by device port; the quillon tables serve device port 1 only.
constexpr int print_ports[4] = {0, 9100, 9101, 9102};
constexpr int scan_ports[4] = {0, 9290, 9291, 9292};
constexpr int scan_ports_quillon[4] = {0, 8290, 0, 0};
constexpr int generic_ports[4] = {0, 9220, 9221, 9222};
constexpr int generic_ports_quillon[4] = {0, 8292, 0, 0};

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

// Milliseconds for poll from whole seconds; negative counts as 0.
int wait_ms(int sec)
{
	if (sec <= 0)
		return 0;
	return sec > INT_MAX / 1000 ? INT_MAX : sec * 1000;
}

// 1 ready, 0 time-out, -1 failure (errno set).
int wait_for(int fd, short events, int ms)
{
	pollfd p{fd, events, 0};
	return poll(&p, 1, ms);
}

bool valid_device_port(long port)
{
	return port >= 0 && port < SNMP_COMMUNITY_COUNT;
}

int clamp_int(long v)
{
	return (int)std::clamp<long>(v, INT_MIN, INT_MAX);
}

// ---- mDNS -----------------------------------------------------------

// The name text as DNS labels, every part between dots one label (empty
// parts too), ended by a zero byte; returns the bytes written (len + 2).
int encode_name(const char *name, unsigned char *out)
{
	int n = 0;
	const char *part = name;
	for (;;) {
		const char *dot = strchr(part, '.');
		size_t len = dot ? (size_t)(dot - part) : strlen(part);
		out[n++] = (unsigned char)len;
		memcpy(out + n, part, len);
		n += (int)len;
		if (!dot)
			break;
		part = dot + 1;
	}
	out[n++] = 0;
	return n;
}

unsigned char ascii_lower(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// The reply names the host when it is a response and its bytes from
// offset 12 repeat the encoded name, letter case aside, through the name's
// first zero byte (an empty part of the host ends the comparison there).
// The socket is a member of the group and hears every query on the link:
// one for the same name from another host is no answer.
bool reply_names(const unsigned char *reply, int len, const unsigned char *name, int name_len)
{
	constexpr unsigned char RESPONSE_BIT = 0x80; // QR, byte 2 bit 7
	int n = 0;
	while (n < name_len - 1 && name[n] != 0)
		n++;
	if (len < 12 + n + 1 || !(reply[2] & RESPONSE_BIT))
		return false;
	for (int i = 0; i <= n; i++)
		if (ascii_lower(reply[12 + i]) != ascii_lower(name[i]))
			return false;
	return true;
}

// ---- network transport ------------------------------------------------

zqmux_device *device_of(const zqmux_channel *channel)
{
	return &dtab->device[channel->device_index];
}

const char *uri_of(const zqmux_channel *channel)
{
	return device_of(channel)->uri;
}

int netd_socket_write(zqmux_channel *channel, const void *buf, int size, int sectime,
		      int *bytes_written);
int netd_socket_read(zqmux_channel *channel, void *buf, int size, int sectime,
		     int *bytes_read);

// Leading number of the device's next reply, 0 when none came.
int netd_read_reply_code(zqmux_channel *channel)
{
	char buf[256 + 1];
	int n = 0;
	if (netd_socket_read(channel, buf, 256, NETD_REPLY_WAIT_SEC, &n) != ZQMUX_OK)
		return 0;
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
	if (r < 0 && errno == EINPROGRESS) {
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

// The socket of a channel cannot be made: each service's own line.
void log_open_failure(int index, int port, const char *uri)
{
	switch (index) {
	case 2:
		ZQ_LOG(LOG_ERR, "unable to open print port %d: %m %s\n", port, uri);
		break;
	case 4:
		ZQ_LOG(LOG_ERR, "unable to open scan port %d: %m %s\n", port, uri);
		break;
	case 18:
		ZQ_LOG(LOG_ERR, "unable to open ews port %d: %m %s\n", port, uri);
		break;
	case 19:
		ZQ_LOG(LOG_ERR, "unable to open soap-scan port %d: %m %s\n", port, uri);
		break;
	case 20:
		ZQ_LOG(LOG_ERR, "unable to open soap-fax port %d: %m %s\n", port, uri);
		break;
	case 21:
		ZQ_LOG(LOG_ERR, "unable to open marvell-scan port %d: %m %s\n", port, uri);
		break;
	case 22:
		ZQ_LOG(LOG_ERR, "unable to open marvell-fax port %d: %m %s\n", port, uri);
		break;
	case 23:
	case 24:
		ZQ_LOG(LOG_ERR, "unable to open ledm-scan port %d: %m %s\n", port, uri);
		break;
	default: // 7, 14, 15, 17
		ZQ_LOG(LOG_ERR, "unable to open port %d: %m %s\n", port, uri);
		break;
	}
}

// The connect of a channel fails: each service's own line.
void log_connect_failure(int index, int port, const char *uri)
{
	switch (index) {
	case 2:
		ZQ_LOG(LOG_ERR, "unable to connect to print port %d: %m %s\n", port, uri);
		break;
	case 4:
		ZQ_LOG(LOG_ERR, "unable to connect to scan err=%d port %d: %m %s\n", errno, port,
		       uri);
		break;
	case 18:
		ZQ_LOG(LOG_ERR, "unable to connect to ews port %d: %m %s\n", port, uri);
		break;
	case 19:
		ZQ_LOG(LOG_ERR, "unable to connect to soap-scan port %d: %m %s\n", port, uri);
		break;
	case 20:
		ZQ_LOG(LOG_ERR, "unable to connect to soap-fax port %d: %m %s\n", port, uri);
		break;
	case 21:
		ZQ_LOG(LOG_ERR, "unable to connect to marvell-scan port %d: %m %s\n", port, uri);
		break;
	case 22:
		ZQ_LOG(LOG_ERR, "unable to connect to marvell-fax port %d: %m %s\n", port, uri);
		break;
	case 23:
	case 24:
		ZQ_LOG(LOG_ERR, "unable to connect to ledm-scan port %d: %m %s\n", port, uri);
		break;
	default: // 7, 14, 15, 17
		ZQ_LOG(LOG_ERR, "unable to connect to port %d: %m %s\n", port, uri);
		break;
	}
}

enum class after_connect { nothing, scan_check, handshake };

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
	int tcp_port = 0;
	after_connect then = after_connect::nothing;

	switch (channel->index) {
	case 1: // zq-message: no connection
		return ZQMUX_OK;
	case 2:
		tcp_port = print_ports[dport];
		break;
	case 4:
		tcp_port = quillon ? scan_ports_quillon[dport] : scan_ports[dport];
		then = quillon ? after_connect::nothing : after_connect::scan_check;
		break;
	case 7:
	case 14:
	case 15:
	case 17:
		tcp_port = quillon ? generic_ports_quillon[dport] : generic_ports[dport];
		then = quillon ? after_connect::nothing : after_connect::handshake;
		break;
	case 18:
		tcp_port = 80;
		break;
	case 19:
		tcp_port = 8289;
		break;
	case 20:
		tcp_port = 8295;
		break;
	case 21:
		tcp_port = 8290;
		break;
	case 22:
		tcp_port = 8285;
		break;
	case 23:
	case 24:
		tcp_port = 8080;
		break;
	default:
		ZQ_LOG(LOG_ERR, "unsupported service %d %s\n", channel->index, device->uri);
		return ZQMUX_ERR_INVALID_SERVICE;
	}

	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((uint16_t)tcp_port);
	addr.sin_addr.s_addr = inet_addr(device->ip);

	socket_owner fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (fd.get() < 0) {
		log_open_failure(channel->index, tcp_port, device->uri);
		return ZQMUX_ERR_IO;
	}
	channel->tcp_socket = fd.get();

	bool ok = connect_bounded(fd.get(), addr);
	if (!ok) {
		log_connect_failure(channel->index, tcp_port, device->uri);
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

int netd_socket_close(zqmux_channel *channel)
{
	if (channel->tcp_socket != -1) {
		close(channel->tcp_socket);
		// Lets the device finish with the connection before the next one.
		sleep(NETD_CLOSE_PAUSE_SEC);
	}
	channel->tcp_socket = -1;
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
	while (sent < size) {
		// A socket with room takes the piece at once; only one without
		// waits for writability, up to the bound, before the send.
		ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			if (wait_for(fd, POLLOUT, wait_ms(netd_waits.write_sec)) == 0) {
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
	int w = wait_for(fd, POLLIN, wait_ms(sectime));
	if (w < 0) {
		ZQ_LOG(LOG_ERR, "unable to read_channel: %m %s\n", uri_of(channel));
		return ZQMUX_ERR_IO;
	}
	if (w == 0) {
		ZQ_LOG(LOG_ERR, "timeout read_channel sec=%d %s\n", sectime, uri_of(channel));
		return ZQMUX_ERR_TIMEOUT;
	}
	ssize_t n = recv(fd, buf, std::max(size, 0), MSG_DONTWAIT);
	if (n < 0) {
		ZQ_LOG(LOG_ERR, "unable to read_channel: %m %s\n", uri_of(channel));
		return ZQMUX_ERR_IO;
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

	address_from_uri(device->uri, device->ip, sizeof(device->ip));

	device->port = 1;
	if (const char *p = strcasestr(device->uri, "port=")) {
		long port = strtol(p + 5, nullptr, 10);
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
	if (channel->clientCnt) {
		ZQ_LOG(LOG_ERR, "%s channel=%d is busy, used by [%d], clientCnt=%d channelCnt=%d\n",
		       name, index, channel->owner_pid, channel->clientCnt, device->channelCnt);
		return ZQMUX_ERR_BUSY;
	}

	channel->ops = netd_channel_ops;
	channel->index = index;
	set_channel_clients(channel, 1);
	channel->sockid = (uint8_t)index;
	channel->owner_pid = getpid();
	channel->device_index = device->index;
	channel->fd = 0;
	channel->tcp_socket = -1;
	copy_text_field(channel->service_name, sizeof(channel->service_name), name);
	device->channelCnt++;
	ZQ_LOG(LOG_INFO, "new %s channel=%d clientCnt=%d channelCnt=%d\n",
	       channel->service_name, index, channel->clientCnt, device->channelCnt);

	ret = channel->ops.open(channel);
	if (ret != ZQMUX_OK) {
		set_channel_clients(channel, channel->clientCnt - 1);
		if (channel->clientCnt <= 0)
			device->channelCnt--;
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
	set_channel_clients(channel, channel->clientCnt - 1);
	if (channel->clientCnt <= 0)
		device->channelCnt--;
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

// Empties uri (when it has room) and the count before a maker works.
void clear_uri(char *uri, int uri_size, int *bytes_read)
{
	*bytes_read = 0;
	if (uri_size > 0)
		uri[0] = 0;
}

// snprintf into the caller's buffer; the length of the whole text.
template <typename... Args>
int format_uri(char *uri, int uri_size, const char *fmt, Args... args)
{
	return snprintf(uri, (size_t)std::max(uri_size, 0), fmt, args...);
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

int mdns_lookup(const char *host, int sec, char *ip_out)
{
	ZQ_LOG(LOG_INFO, "mdns lookup '%s'\n", host);

	size_t host_len = strlen(host);
	if (host_len > MDNS_HOST_MAX) {
		ZQ_LOG(LOG_ERR, "invalid mdns host length=%zu max=%zu\n", host_len, MDNS_HOST_MAX);
		return ZQMUX_ERR_IO;
	}

	socket_owner fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (fd.get() < 0) {
		ZQ_LOG(LOG_ERR, "unable to create udp socket: %m\n");
		return ZQMUX_ERR_IO;
	}
	int reuse = 1;
	if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
		ZQ_LOG(LOG_ERR, "unable to setsockopt: %m\n");
		return ZQMUX_ERR_IO;
	}
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_port = htons(MDNS_PORT);
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(fd.get(), (sockaddr *)&local, sizeof(local)) < 0) {
		ZQ_LOG(LOG_ERR, "unable to bind udp socket: %m\n");
		return ZQMUX_ERR_IO;
	}
	unsigned char loop = 0, ttl = 255;
	if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0 ||
	    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0) {
		ZQ_LOG(LOG_ERR, "unable to setsockopt: %m\n");
		return ZQMUX_ERR_IO;
	}
	// The query goes out from port 5353, so responders answer to the
	// group: without a membership of its own the socket would hear them
	// only while another program on the machine holds one. Answers sent
	// straight to the socket need none, so a failed join (no route for the
	// group) does not end the lookup.
	ip_mreq group{};
	group.imr_multiaddr.s_addr = inet_addr(MDNS_GROUP);
	group.imr_interface.s_addr = htonl(INADDR_ANY);
	if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) < 0)
		ZQ_LOG(LOG_INFO, "unable to join mdns group: %m\n");

	char name[MDNS_BUFFER_SIZE];
	snprintf(name, sizeof(name), "%s.local", host);
	unsigned char query[MDNS_BUFFER_SIZE] = {};
	query[5] = 1; // QDCOUNT
	int name_len = encode_name(name, query + 12);
	int len = 12 + name_len;
	query[len + 1] = 1; // QTYPE A
	query[len + 3] = 1; // QCLASS IN
	len += 4;

	sockaddr_in group_addr{};
	group_addr.sin_family = AF_INET;
	group_addr.sin_port = htons(MDNS_PORT);
	group_addr.sin_addr.s_addr = inet_addr(MDNS_GROUP);
	// 2 x sec retries, counted wide so that any sec is safe.
	long long retries_max = std::max(0LL, 2LL * sec);

	for (long long retry = 0;;) {
		ZQ_LOG(LOG_INFO, "send socket=%d len=%d\n", fd.get(), len);
		log_hex_dump(query, len);
		(void)sendto(fd.get(), query, len, 0, (sockaddr *)&group_addr, sizeof(group_addr));

		int w = wait_for(fd.get(), POLLIN, MDNS_TRY_WAIT_MS);
		if (w < 0) {
			ZQ_LOG(LOG_ERR, "error mdns lookup %s: %m\n", name);
			return ZQMUX_ERR_IO;
		}
		if (w > 0) {
			unsigned char reply[MDNS_BUFFER_SIZE];
			sockaddr_in from{};
			socklen_t from_len = sizeof(from);
			ssize_t n = recvfrom(fd.get(), reply, sizeof(reply), 0, (sockaddr *)&from,
					     &from_len);
			if (n < 0) {
				ZQ_LOG(LOG_ERR, "error mdns lookup %s: %m\n", name);
				return ZQMUX_ERR_IO;
			}
			if (reply_names(reply, (int)n, query + 12, name_len)) {
				char ip[INET_ADDRSTRLEN];
				inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
				strcpy(ip_out, ip);
				ZQ_LOG(LOG_INFO, "recv socket=%d len=%d port=%d ip=%s\n", fd.get(),
				       (int)n, ntohs(from.sin_port), ip);
				log_hex_dump(reply, (int)n);
				return ZQMUX_OK;
			}
			char ip[INET_ADDRSTRLEN];
			inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
			ZQ_LOG(LOG_ERR, "error mdns lookup %s: bad hostname in reply from ip=%s port=%d\n",
			       name, ip, ntohs(from.sin_port));
		}
		if (retry >= retries_max) {
			ZQ_LOG(LOG_ERR, "error timeout mdns lookup %s\n", name);
			return ZQMUX_ERR_IO;
		}
		retry++;
		ZQ_LOG(LOG_ERR, "mdns lookup %s retry %lld...\n", name, retry);
	}
}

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

extern "C" {

ZQMUX_API int zqmux_make_net_uri(const char *ip, int port, char *uri, int uri_size,
				 int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_make_net_uri() ip=%s port=%d\n", getpid(), ip, port);
	clear_uri(uri, uri_size, bytes_read);

	if (ip == nullptr || ip[0] == 0) {
		ZQ_LOG(LOG_ERR, "invalid ip %s\n", ip ? ip : "");
		return ZQMUX_ERR_INVALID_IP;
	}
	// Only a dotted quad: net-snmp would read its own peer syntax
	// ("udp:", ":161", names), which the URI's TCP open cannot use.
	in_addr parsed{};
	if (inet_pton(AF_INET, ip, &parsed) != 1) {
		ZQ_LOG(LOG_ERR, "invalid ip %s\n", ip);
		return ZQMUX_ERR_INVALID_IP;
	}
	// The port picks the SNMP community: only 0..3 name one.
	if (!valid_device_port(port)) {
		ZQ_LOG(LOG_ERR, "invalid ip port=%d\n", port);
		return ZQMUX_ERR_INVALID_PORT;
	}
	char id[DEVICE_ID_SIZE];
	if (netd_snmp_device_id(ip, port, id) == 0 || !is_vendor_device(id)) {
		ZQ_LOG(LOG_ERR, "invalid ip %s\n", ip);
		return ZQMUX_ERR_INVALID_IP;
	}
	char model[MODEL_BUFFER_SIZE];
	model_from_device_id(id, model, sizeof(model));
	if (port == 1)
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?ip=%s", model, ip);
	else
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?ip=%s&port=%d", model, ip, port);
	return ZQMUX_OK;
}

ZQMUX_API int zqmux_make_mdns_uri(const char *host, int port, char *uri, int uri_size,
				  int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_make_mdns_uri() host=%s port=%d\n", getpid(), host, port);
	clear_uri(uri, uri_size, bytes_read);

	if (host == nullptr || host[0] == 0) {
		ZQ_LOG(LOG_ERR, "invalid host %s\n", host ? host : "");
		return ZQMUX_ERR_INVALID_HOST;
	}
	if (!valid_device_port(port)) {
		ZQ_LOG(LOG_ERR, "invalid ip port=%d\n", port);
		return ZQMUX_ERR_INVALID_PORT;
	}
	char address[TEXT_FIELD_SIZE];
	if (mdns_lookup(host, MDNS_LOOKUP_SEC, address) != ZQMUX_OK) {
		ZQ_LOG(LOG_ERR, "invalid host %s, check firewall UDP/5353 or try using IP\n", host);
		return ZQMUX_ERR_INVALID_HOST;
	}
	char id[DEVICE_ID_SIZE];
	if (netd_snmp_device_id(address, port, id) == 0 || !is_vendor_device(id)) {
		ZQ_LOG(LOG_ERR, "invalid host %s, or try using IP\n", host);
		return ZQMUX_ERR_INVALID_HOST;
	}
	char model[MODEL_BUFFER_SIZE];
	model_from_device_id(id, model, sizeof(model));
	if (port == 1)
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?zc=%s", model, host);
	else
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?zc=%s&port=%d", model, host,
					 port);
	return ZQMUX_OK;
}

} // extern "C"
