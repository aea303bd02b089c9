// The mDNS reply check: a datagram from the input against the query the
// lookup sends for a host name from the input. The matcher is file-local
// to the network transport, so its file is compiled in here.
#include "netd_mdns.cpp"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	// The lookup's own bound on a host name, with its ".local" and query.
	std::string host = in.until(0).substr(0, MDNS_HOST_MAX);
	std::vector<uint8_t> datagram = in.bytes(MDNS_BUFFER_SIZE);

	char name[MDNS_BUFFER_SIZE];
	snprintf(name, sizeof(name), "%s.local", host.c_str());
	unsigned char query[MDNS_BUFFER_SIZE] = {};
	int name_len = encode_name(name, query + 12);

	std::unique_ptr<unsigned char[]> reply(new unsigned char[datagram.size() + !datagram.size()]);
	if (!datagram.empty())
		memcpy(reply.get(), datagram.data(), datagram.size());
	(void)reply_names(reply.get(), (int)datagram.size(), query + 12, name_len);
	return 0;
}
