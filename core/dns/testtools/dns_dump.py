#!/usr/bin/python3
"""Reads DNS messages with dnspython, an implementation independent of ours,
and prints each as one JSON line. Usage: dns_dump.py FILE...

Records of multicast DNS carry the cache-flush bit in their class; their data
is read again as class IN so that it shows as text."""
import json
import sys

import dns.message
import dns.rdata
import dns.rdataclass
import dns.rdtypes


def rdata_text(rd, rdtype):
    if isinstance(rd, dns.rdata.GenericRdata):
        rd = dns.rdata.from_wire(dns.rdataclass.IN, rdtype, rd.data, 0, len(rd.data))
    return rd.to_text()


def dump(wire):
    m = dns.message.from_wire(wire)
    out = {"id": m.id, "flags": m.flags, "question": []}
    for rrset in m.question:
        out["question"].append([rrset.name.to_text(), int(rrset.rdtype), int(rrset.rdclass)])
    for key, section in (("answer", m.answer), ("authority", m.authority),
                         ("additional", m.additional)):
        out[key] = []
        for rrset in section:
            for rd in rrset:
                out[key].append([rrset.name.to_text(), int(rrset.rdtype), int(rrset.rdclass),
                                 rrset.ttl, rdata_text(rd, rrset.rdtype)])
    return out


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        print(json.dumps(dump(f.read())))
