// The conversion of an SNMP answer's value into PML bytes, over a
// variable binding built in memory as net-snmp hands one out after
// parsing a response: the value in a block of exactly val_len bytes (a
// long for an integer), of any type the input names.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>

#include "fuzz_support.h"
#include "snmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	unsigned char type = in.u8();
	unsigned out_size = in.u16() % 1100;
	std::vector<uint8_t> value = in.rest();

	netsnmp_variable_list vars{};
	vars.type = type;
	long integer = 0;
	std::unique_ptr<unsigned char[]> block;
	if (type == ASN_INTEGER) {
		if (!value.empty())
			memcpy(&integer, value.data(), std::min(value.size(), sizeof(integer)));
		vars.val.integer = &integer;
		vars.val_len = sizeof(integer);
	} else if (!value.empty()) {
		block.reset(new unsigned char[value.size()]);
		memcpy(block.get(), value.data(), value.size());
		vars.val.string = block.get();
		vars.val_len = value.size();
	}

	fuzz::out_buffer out(out_size);
	int pml_type = -1;
	unsigned count = 0;
	if (snmp_value_to_pml(&vars, out.get(), out_size, &pml_type, &count) &&
	    count > out_size)
		__builtin_trap();
	return 0;
}
