#!/usr/bin/python3
# pass_persist helper for the tests' snmpd: serves PML objects from a data
# file and logs every get and set it sees.
#
#   pml_pass_persist.py DATAFILE LOGFILE
#
# DATAFILE lines:  OID TYPE VALUE      an object (pass types: integer, string,
#                                      octet with hex bytes "01 02", counter, ...)
#                  OID nosuch          a get answers NONE (noSuchName)
#                  seterror OID NAME   a set answers NAME (not-writable,
#                                      wrong-value, ...)
# LOGFILE lines:   get OID   /   set OID TYPE VALUE   (as snmpd passed them)
import sys

objects = {}
set_errors = {}


def norm(oid):
    return oid.strip().lstrip('.')


with open(sys.argv[1]) as f:
    for line in f:
        parts = line.rstrip('\n').split(' ', 2)
        if len(parts) < 2:
            continue
        if parts[0] == 'seterror' and len(parts) == 3:
            set_errors[norm(parts[1])] = parts[2]
        else:
            objects[norm(parts[0])] = (parts[1], parts[2] if len(parts) > 2 else '')

log = open(sys.argv[2], 'a')


def reply(*lines):
    sys.stdout.write(''.join(l + '\n' for l in lines))
    sys.stdout.flush()


while True:
    line = sys.stdin.readline()
    if not line:
        break
    cmd = line.strip()
    if cmd == 'PING':
        reply('PONG')
    elif cmd == 'get':
        oid = sys.stdin.readline().strip()
        log.write('get ' + norm(oid) + '\n')
        log.flush()
        obj = objects.get(norm(oid))
        if obj is None or obj[0] == 'nosuch':
            reply('NONE')
        else:
            reply(oid, obj[0], obj[1])
    elif cmd == 'getnext':
        sys.stdin.readline()
        reply('NONE')
    elif cmd == 'set':
        oid = sys.stdin.readline().strip()
        value = sys.stdin.readline().rstrip('\n')
        log.write('set ' + norm(oid) + ' ' + value + '\n')
        log.flush()
        err = set_errors.get(norm(oid))
        if err:
            reply(err)
        else:
            t, _, v = value.partition(' ')
            objects[norm(oid)] = (t, v.strip('"'))
            reply('DONE')
    # snmpd follows a set's value with an empty line: nothing to answer.
