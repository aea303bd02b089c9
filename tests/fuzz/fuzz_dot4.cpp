// The IEEE 1284.4 packet layer over the scripted link: the host commands,
// data both ways and the peripheral's own commands, in any order, with
// whatever the peripheral answers.
#include "mlc.h"
#include "packet_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::run_packet_program(data, size, [](unsigned op, zqmux_channel *c,
						       fuzz::input &in) {
		const int fd = 2;
		switch (op) {
		case 5: DOT4Init(c, fd); break;
		case 6: DOT4GetSocket(c, fd); break;
		case 7: Dot4OpenChannel(c, fd); break;
		case 8: Dot4CloseChannel(c, fd); break;
		case 9: Dot4Credit(c, fd, in.u16()); break;
		case 10: Dot4CreditRequest(c, fd, in.u16()); break;
		case 11: DOT4Exit(c, fd); break;
		case 12: {
			std::vector<uint8_t> p = fuzz::payload(in);
			Dot4ForwardData(c, fd, p.data(), (int)p.size(), 1000);
			break;
		}
		case 13: fuzz::reverse_into_exact(in, c, Dot4ReverseData); break;
		case 14: Dot4ReverseCmd(c, fd); break;
		default: {
			fuzz::out_buffer out(in.u16() % (PACKET_MAX_BYTES + 64));
			drain_read_buffer(c, out.get(), (int)out.size());
			break;
		}
		}
	});
}
