/*
 * The mDNS host lookup of the network side: one A query for the host's
 * ".local" name, sent from port 5353 to the group; the first machine
 * that answers for the name is the host. Also the address of a network
 * URI, which for a "zc=" host name is such a lookup.
 *
 * The socket hears the whole link: other hosts' queries (the same name
 * asked from another machine too) and responses for other names. Such a
 * datagram is skipped within its try, which lasts its 500 ms whatever
 * comes, so a busy link neither uses the tries up nor draws more queries
 * than a silent one.
 */
#define ZQ_LOG_SOURCE "io/zqmux/netd"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "netd.h"
#include "zq_log.h"

namespace {

constexpr int MDNS_PORT = 5353;
constexpr const char *MDNS_GROUP = "224.0.0.251";
constexpr int MDNS_TRY_WAIT_MS = 500;
constexpr int MDNS_BUFFER_SIZE = 256;
constexpr size_t MDNS_HOST_MAX = 232; // name text, labels and query in 256 bytes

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

} // namespace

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

		auto try_end = netd_clock::now() + std::chrono::milliseconds(MDNS_TRY_WAIT_MS);
		while (netd_clock::now() < try_end) {
			int w = poll_until(fd.get(), POLLIN, try_end);
			if (w < 0) {
				ZQ_LOG(LOG_ERR, "error mdns lookup %s: %m\n", name);
				return ZQMUX_ERR_IO;
			}
			if (w == 0)
				break;
			unsigned char reply[MDNS_BUFFER_SIZE];
			sockaddr_in from{};
			socklen_t from_len = sizeof(from);
			// Not blocking: a datagram the kernel drops on reading (a bad
			// checksum) leaves nothing to wait for beyond the try.
			ssize_t n = recvfrom(fd.get(), reply, sizeof(reply), MSG_DONTWAIT,
					     (sockaddr *)&from, &from_len);
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				continue;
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

int netd_address_from_uri(const char *uri, char *buf, int size)
{
	const char *p = uri_param(uri, "zc=");
	if (uri_param(uri, "device=") || uri_param(uri, "ip=") || !p)
		return address_from_uri(uri, buf, size);

	buf[0] = 0;
	char host[TEXT_FIELD_SIZE];
	size_t len = strcspn(p, "&");
	if (len >= sizeof(host))
		return 0; // longer than any URI; never looked up cut
	memcpy(host, p, len);
	host[len] = 0;

	char address[TEXT_FIELD_SIZE] = "";
	if (mdns_lookup(host, MDNS_LOOKUP_SEC, address) != ZQMUX_OK)
		return 0;
	return (int)copy_text_field(buf, (size_t)size, address);
}
