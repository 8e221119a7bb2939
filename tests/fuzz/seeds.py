#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into a folder.

Usage: seeds.py <repo root> <output folder>

Seeds come from the project's own golden texts (the string literals of the routing tests, the settings tests and the sample qen.ini) and from a table of malformed
and torture messages kept here. Each target gets <output>/<Target>/.
"""
import hashlib
import pathlib
import re
import sys

SEP = b"\xfe\xff"  # part separator of the fuzz inputs

# Malformed and torture messages (in the manner of RFC 4475), shared by the targets.
TORTURE = [
    # whitespace, folded lines, odd case, compact forms
    b"INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\r\n"
    b"TO :\r\n sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
    b"from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n  ;\r\n  tag = 98asjd8\r\n"
    b"MaX-fOrWaRdS: 0068\r\nCall-ID: wsinv.ndaksdj@192.0.2.1\r\nContent-Length   : 150\r\n"
    b"cseq: 0009\r\n  INVITE\r\nVia  : SIP  /   2.0\r\n /UDP\r\n    192.0.2.2;branch=390skdjuw\r\n"
    b"s :\r\nNewFangledHeader:   newfangled value\r\n continued newfangled value\r\n"
    b"UnknownHeaderWithUnusualValue: ;;,,;;,;\r\nContent-Type: application/sdp\r\n"
    b"Route:\r\n <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\r\n"
    b"v:  SIP  / 2.0  / TCP     spindle.example.com   ;\r\n  branch  =   z9hG4bK9ikj8  ,\r\n"
    b" SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n z9hG4bK30239\r\n"
    b"m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\r\n"
    b"      newvalue ;\r\n  secondparam ; q = 0.33\r\n\r\nv=0\r\n",
    # compact forms only
    b"REGISTER sip:example.com SIP/2.0\r\nv: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bKc1\r\n"
    b"f: <sip:u1@example.com>;tag=a\r\nt: <sip:u1@example.com>\r\ni: compact-only-1\r\n"
    b"m: <sip:u1@192.0.2.7>\r\nCSeq: 1 REGISTER\r\nl: 0\r\n\r\n",
    # no Call-ID
    b"INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKn1\r\n"
    b"From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCSeq: 1 INVITE\r\n"
    b"Content-Length: 0\r\n\r\n",
    # empty headers
    b"INVITE sip:bob@example.com SIP/2.0\r\nVia:\r\nFrom:\r\nTo:\r\nCall-ID:\r\nCSeq:\r\n"
    b"Contact:\r\nContent-Length:\r\n\r\n",
    # Via without branch, Via with joined values
    b"OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.3:5062\r\n"
    b"From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: nb-1\r\n"
    b"CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
    b"OPTIONS sip:bob@example.com SIP/2.0\r\nVia: " +
    b", ".join(b"SIP/2.0/UDP 192.0.2.%d;branch=z9hG4bK-j%d;rport" % (i, i) for i in range(10)) +
    b"\r\nFrom: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: j10\r\n"
    b"CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
    # responses without status code, request line without version
    b"SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKr\r\nCall-ID: r1\r\nCSeq: 1 INVITE\r\n\r\n",
    b"SIP/2.0 OK\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKr\r\nCall-ID: r2\r\nCSeq: 1 INVITE\r\n\r\n",
    b"SIP/2.0 99999999999 Huge\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKr\r\nCall-ID: r3\r\n"
    b"CSeq: 4294967296 INVITE\r\n\r\n",
    b"INVITE sip:bob@example.com\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKv\r\nCall-ID: v1\r\n"
    b"CSeq: 1 INVITE\r\n\r\n",
    # NUL bytes, binary junk, bare line ends
    b"INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bK\x00nul\r\n"
    b"Call-ID: nul\x00id\r\nFrom: <sip:a\x00b@example.com>;tag=1\r\nCSeq: 1 INVITE\r\n\r\n",
    bytes(range(256)),
    b"\r\n\r\n",
    b"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
    # negative and oversized Content-Length, lone CR and LF line ends
    b"MESSAGE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKcl\r\n"
    b"Call-ID: cl-1\r\nCSeq: 1 MESSAGE\r\nContent-Length: -999\r\n\r\nbody",
    b"MESSAGE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKcl\r\n"
    b"Call-ID: cl-2\r\nCSeq: 1 MESSAGE\r\nContent-Length: 9999999999\r\n\r\nbody",
    b"INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKlf\n"
    b"Call-ID: lf-only\nCSeq: 1 INVITE\n\n",
    b"INVITE sip:bob@example.com SIP/2.0\rVia: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKcr\r"
    b"Call-ID: cr-only\rCSeq: 1 INVITE\r\r",
    # our own headers from a client, duplicated headers, odd-case names
    b"qen-src: 10.9.9.9:5060\r\nINVITE sip:bob@example.com SIP/2.0\r\nqen-node: 99\r\n"
    b"QEN-DST: 8.8.8.8:53\r\nqen-pub: 1.2.3.4:5\r\nx-rst: 426093\r\n"
    b"Via: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bKown\r\nCall-ID: own-1\r\nCall-ID: own-2\r\n"
    b"cAlL-iD: own-3\r\nFrom: <sip:alice@example.com>;tag=1\r\nFROM: <sip:eve@example.com>\r\n"
    b"To: <sip:bob@example.com>\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
    # huge header (one byte under and at the receive limit)
    b"INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: big\r\nX-Big: " + b"a" * 2400 + b"\r\n\r\n",
]



def sip(start, headers, body=b"", length=None):
    """A message: start line, header lines, Content-Length (the body's unless given), body."""
    if length is None:
        length = b"%d" % len(body)
    lines = [start] + headers + ([b"Content-Length: " + length] if length != b"" else [])
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def dialog_headers(call_id, cseq=b"1 INVITE", via=b"SIP/2.0/UDP 192.0.2.3:5062;branch=z9hG4bK-h",
                   contact=b"<sip:alice@192.0.2.3:5062>", max_forwards=b"70"):
    out = [b"Via: " + via, b"Max-Forwards: " + max_forwards,
           b"From: <sip:alice@example.com>;tag=h1", b"To: <sip:bob@example.com>",
           b"Call-ID: " + call_id, b"CSeq: " + cseq, b"Contact: " + contact]
    return [h for h in out if not h.endswith(b": ")]


SDP = (b"v=0\r\no=alice 1 1 IN IP4 192.0.2.3\r\ns=-\r\nc=IN IP4 192.0.2.3\r\nt=0 0\r\n"
       b"m=audio 49170 RTP/AVP 0\r\n")
INVITE = b"INVITE sip:bob@example.com SIP/2.0"

# The hostile classes: what a client or a server may send on purpose.
HOSTILE = [
    # IPv6 references in the request-URI, Via and Contact
    sip(b"INVITE sip:bob@[2001:db8::1]:5060 SIP/2.0",
        dialog_headers(b"v6-1", via=b"SIP/2.0/UDP [2001:db8::9]:5062;branch=z9hG4bK-v6;rport",
                       contact=b"<sip:alice@[2001:db8::9]:5062;transport=udp>")),
    sip(b"REGISTER sip:[::1] SIP/2.0",
        dialog_headers(b"v6-2", cseq=b"1 REGISTER", via=b"SIP/2.0/UDP [::ffff:127.0.0.2]:5062;branch=z9hG4bK-v6b",
                       contact=b"<sip:alice@[fe80::1%25eth0]>;expires=60")),
    sip(b"SIP/2.0 200 OK", dialog_headers(b"v6-3", via=b"SIP/2.0/UDP [2001:db8::9];branch=z9hG4bK-v6c",
                                          contact=b"<sip:bob@[::]:0>")),
    # empty lines before the start line (a request, a response, behind own lines, with own
    # lines and a zero byte in the head)
    b"\r\n\r\n" + sip(INVITE, dialog_headers(b"lead-1") + [b"qen-dst: 8.8.8.8:53",
                                                         b"x-rst: 426093", b"qen-pub: 1.2.3.4:5"]),
    b"\r\n" + sip(INVITE, dialog_headers(b"lead-2")),
    b"qen-src: 10.9.9.9:5060\r\n\r\n" + sip(INVITE, dialog_headers(b"lead-3") + [b"qen-node: 9"]),
    b"\r\n\r\n" + sip(INVITE, dialog_headers(b"lead-\x00zero")),
    b"\r\n\r\n" + sip(b"SIP/2.0 200 OK", dialog_headers(b"lead-4")),
    b"qen-dst: 127.0.0.2:5062\r\n" + sip(b"SIP/2.0 200 OK", dialog_headers(b"lead-5") +
                                         [b"x-rst: 1", b"qen-pub: 1.2.3.4:5"]),
    # two messages in one datagram
    sip(INVITE, dialog_headers(b"two-1")) + sip(b"BYE sip:bob@example.com SIP/2.0",
                                               dialog_headers(b"two-2", cseq=b"2 BYE")),
    sip(b"SIP/2.0 180 Ringing", dialog_headers(b"two-3")) +
    sip(b"SIP/2.0 200 OK", dialog_headers(b"two-3") + [b"qen-dst: 8.8.8.8:53"]),
    # escaped and odd URIs, odd methods
    sip(b"INVITE sip:%00bob@example.com SIP/2.0", dialog_headers(b"esc-1")),
    sip(b"INVITE sip:bob%40evil.example@example.com;lr;;;maddr=127.0.0.1;x=%00 SIP/2.0",
        dialog_headers(b"esc-2", contact=b"<sip:a;b;c@192.0.2.3;transport=udp;;>")),
    sip(b"INV!TE sip:bob@example.com SIP/2.0", dialog_headers(b"odd-1", cseq=b"1 INV!TE")),
    sip(b"invite sip:bob@example.com SIP/2.0", dialog_headers(b"odd-2", cseq=b"1 invite")),
    sip(b"X;Y sip:bob@example.com SIP/2.0", dialog_headers(b"odd-3")),
    sip(b"INVITE  SIP/2.0", dialog_headers(b"odd-4")),
    sip(b"INVITE sip:bob@example.com;transport=udp?Call-ID=forged%0d%0aqen-dst:1.2.3.4 SIP/2.0",
        dialog_headers(b"odd-5")),
    # several Content-Length headers; a body longer than Content-Length
    sip(INVITE, dialog_headers(b"cl-many") + [b"Content-Length: 0", b"l: 999"], SDP, b"10"),
    sip(INVITE, dialog_headers(b"cl-short") + [b"Content-Type: application/sdp"],
        SDP + b"qen-dst: 8.8.8.8:53\r\nVia: SIP/2.0/UDP 6.6.6.6\r\n", b"4"),
    # multipart and binary bodies
    sip(INVITE, dialog_headers(b"multi-1") + [b"Content-Type: multipart/mixed;boundary=xyz"],
        b"--xyz\r\nContent-Type: application/sdp\r\n\r\n" + SDP +
        b"\r\n--xyz\r\nContent-Type: application/octet-stream\r\n\r\n" +
        bytes(range(256)) + b"\r\n\r\n\r\nqen-src: 1.1.1.1:1\r\n--xyz--\r\n"),
    sip(b"MESSAGE sip:bob@example.com SIP/2.0",
        dialog_headers(b"bin-1", cseq=b"1 MESSAGE") + [b"Content-Type: application/octet-stream"],
        b"\x00\xff\xfe\r\n\r\n\x00Call-ID: x\r\n" + bytes(range(255, -1, -1))),
    # unknown URI schemes
    sip(b"INVITE xyz:bob@example.com SIP/2.0", dialog_headers(b"scheme-1")),
    sip(b"INVITE tel:+15551234567;phone-context=example.com SIP/2.0",
        dialog_headers(b"scheme-2", contact=b"<mailto:alice@example.com>")),
    sip(b"OPTIONS urn:service:sos SIP/2.0", dialog_headers(b"scheme-3", cseq=b"1 OPTIONS",
                                                           contact=b"<sips:alice@example.com>")),
    # another protocol version
    sip(b"INVITE sip:bob@example.com SIP/7.0",
        dialog_headers(b"ver-1", via=b"SIP/7.0/UDP 192.0.2.3:5062;branch=z9hG4bK-ver")),
    sip(b"SIP/7.0 200 OK", dialog_headers(b"ver-2")),
    # a CSeq method unlike the request's
    sip(INVITE, dialog_headers(b"cseq-1", cseq=b"1 BYE")),
    sip(b"BYE sip:bob@example.com SIP/2.0", dialog_headers(b"cseq-2", cseq=b"2 INVITE")),
    sip(b"SIP/2.0 200 OK", dialog_headers(b"cseq-3", cseq=b"1 REGISTER")),
    # Max-Forwards: negative, zero, one, huge, not a number
    sip(INVITE, dialog_headers(b"mf-1", max_forwards=b"-1")),
    sip(INVITE, dialog_headers(b"mf-2", max_forwards=b"-0")),
    sip(INVITE, dialog_headers(b"mf-3", max_forwards=b"0")),
    sip(b"ACK sip:bob@example.com SIP/2.0", dialog_headers(b"mf-4", cseq=b"1 ACK", max_forwards=b"0")),
    sip(INVITE, dialog_headers(b"mf-5", max_forwards=b"1")),
    sip(INVITE, dialog_headers(b"mf-6", max_forwards=b"99999999999999999999")),
    sip(INVITE, dialog_headers(b"mf-7", max_forwards=b"x") + [b"Max-Forwards: 0"]),
]

# Every spelling RFC 3261 allows for what a client writes to steer the balancer, as router
# inputs: (control byte, text) datagrams. The world's addresses: the main socket 127.0.0.1:20000,
# the servers' sockets 127.0.0.1:20001 and :20003, the servers 127.0.0.1:20100 and :20101;
# client 0 is 127.0.0.2:5062, client 1 127.0.0.3:5063. 0x60: alg_kelo 0, alg_insertvia 2.
OWN_SERVER_VIA = b"Via: SIP/2.0/UDP 127.0.0.1:20001;rport;branch=z9hG4bK-qens"
OWN_CLIENT_VIA = b"Via: SIP/2.0/UDP 127.0.0.1:20000;rport;branch=z9hG4bK-qenc"


def client_invite(call_id, via):
    return sip(INVITE, [via, b"Max-Forwards: 70", b"From: <sip:alice@example.com>;tag=a1",
                        b"To: <sip:bob@example.com>", b"Call-ID: " + call_id, b"CSeq: 1 INVITE",
                        b"Contact: <sip:alice@127.0.0.2:5062>"])


def server_answer(call_id, vias, cseq=b"1 INVITE", extra=()):
    return sip(b"SIP/2.0 200 OK", list(vias) + [b"From: <sip:alice@example.com>;tag=a1",
                                                b"To: <sip:bob@example.com>;tag=b1",
                                                b"Call-ID: " + call_id, b"CSeq: " + cseq] + list(extra))


def server_request(method, uri, call_id, to, body=b"", cseq=b"2"):
    return sip(method + b" " + uri + b" SIP/2.0",
               [b"Via: SIP/2.0/UDP 127.0.0.1:20100;branch=z9hG4bK-s" + call_id,
                b"Max-Forwards: 70", b"From: <sip:bob@example.com>;tag=b1", to,
                b"Call-ID: " + call_id, b"CSeq: " + cseq + b" " + method], body)


PLANTED_VIAS = [
    b"Via: SIP/2.0/UDP 10.0.0.5:5060;RECEIVED=203.0.113.7;RPORT=40000;branch=z9hG4bK-p1",
    b"Via: SIP/2.0/UDP 10.0.0.5:5060;Received=203.0.113.7;Rport=40000;branch=z9hG4bK-p2",
    b"Via: SIP/2.0/UDP 10.0.0.5:5060;received =203.0.113.7 ; rport= 40000;branch=z9hG4bK-p3",
    b"Via: SIP/2.0/UDP 10.0.0.5:5060;RPORT;branch=z9hG4bK-p4",
    b"v: SIP/2.0/UDP 10.0.0.5:5060;received=203.0.113.7;rport=40000;branch=z9hG4bK-p5",
    b"Via:SIP/2.0/UDP 10.0.0.5:5060;received=203.0.113.7;rport=40000;branch=z9hG4bK-p6",
    b"Via : SIP/2.0/UDP 10.0.0.5:5060;received=203.0.113.7;rport=40000;branch=z9hG4bK-p7",
    b"Via: SIP/2.0/UDP 10.0.0.5:5060\r\n ;received=203.0.113.7;rport=40000;branch=z9hG4bK-p8",
    b"Via: \"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-p9, SIP/2.0/UDP 203.0.113.7;received=203.0.113.7",
]
TO_TAGS = [b"To: \"x;tag=y\" <sip:b@127.0.0.1>", b"To: <sip:b@127.0.0.1;tag=1>",
           b"To: <sip:b@127.0.0.1>; tag=1", b"To: <sip:b@127.0.0.1>;tag=1"]
NPDI = b"sip:+15551234;npdi@127.0.0.3:5063;user=phone"
SPELLINGS = []
for i, via in enumerate(PLANTED_VIAS):
    cid = b"planted-%d" % i
    tail = via.split(b"branch=z9hG4bK-")[-1] if b"branch=z9hG4bK-" in via else b""
    SPELLINGS.append([(0x60, client_invite(cid, via)),
                      (6, server_answer(cid, [OWN_SERVER_VIA + tail, via]))])
SPELLINGS += [
    # a qen-dst line in a server's body
    [(0x60, client_invite(b"body-dst", b"Via: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-b")),
     (6, server_answer(b"body-dst", [OWN_SERVER_VIA + b"b", b"Via: SIP/2.0/UDP 127.0.0.2:5062;"
                                     b"received=127.0.0.2;rport=5062;branch=z9hG4bK-b"])),
     (6, server_request(b"MESSAGE", b"sip:alice@127.0.0.2:5062", b"body-dst",
                        b"To: <sip:alice@example.com>;tag=a1",
                        b"hello\r\nqen-dst: 127.0.0.9:5099\r\nx-msl: 4\r\n"))],
    # x-msl from a client in every spelling
    [(0x60, sip(b"MESSAGE sip:bob@example.com SIP/2.0",
                [b"Via: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-m", b"x-msl: 4", b"X-MSL : 4",
                 b"x-Msl:4", b"x-msl:\r\n 4", b"From: <sip:alice@example.com>;tag=a1",
                 b"To: <sip:bob@example.com>", b"Call-ID: msl-1", b"CSeq: 1 MESSAGE"], b"hi"))],
    # a user part with parameters: a REGISTER, then a server's request of no record to it
    [(0x61, sip(b"REGISTER sip:127.0.0.1 SIP/2.0",
                [b"Via: SIP/2.0/UDP 127.0.0.3:5063;rport;branch=z9hG4bK-r",
                 b"From: <sip:+15551234@127.0.0.1>;tag=r", b"To: <sip:+15551234@127.0.0.1>",
                 b"Call-ID: npdi-reg", b"CSeq: 1 REGISTER", b"Contact: <" + NPDI + b">"])),
     (6, server_request(b"BYE", NPDI, b"npdi-lost", b"To: <sip:+15551234@127.0.0.1>;tag=a"))],
]
for i, to in enumerate(TO_TAGS):
    SPELLINGS.append([(0x06, server_request(b"BYE", b"sip:b@127.0.0.77:5999", b"tt-%d" % i, to))])
    SPELLINGS.append([(0x60, sip(b"BYE sip:b@127.0.0.1:20101 SIP/2.0",
                                 [b"Via: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bK-t%d" % i,
                                  b"From: <sip:a@127.0.0.1>;tag=f", to, b"Call-ID: tc-%d" % i,
                                  b"CSeq: 2 BYE"]))])
# A client's answer to a server's BYE, the balancer's Via on top in another spelling.
for i, name in enumerate([b"v: ", b"Via:", b"Via : ", b"VIA: ", b"v :\r\n "]):
    cid = b"bye-answer-%d" % i
    own = name + OWN_CLIENT_VIA[len(b"Via: "):] + b"x"
    SPELLINGS.append([
        (0x60, client_invite(cid, b"Via: SIP/2.0/UDP 127.0.0.2:5062;rport;branch=z9hG4bK-i")),
        (6, server_answer(cid, [OWN_SERVER_VIA + b"i", b"Via: SIP/2.0/UDP 127.0.0.2:5062;"
                                b"received=127.0.0.2;rport=5062;branch=z9hG4bK-i"])),
        (6, server_request(b"BYE", b"sip:alice@127.0.0.2:5062", cid,
                           b"To: <sip:alice@example.com>;tag=a1")),
        (0, sip(b"SIP/2.0 200 OK", [own, b"Via: SIP/2.0/UDP 127.0.0.1:20100;received=127.0.0.1;"
                                    b"rport=20100;branch=z9hG4bK-s" + cid,
                                    b"From: <sip:bob@example.com>;tag=b1",
                                    b"To: <sip:alice@example.com>;tag=a1", b"Call-ID: " + cid,
                                    b"CSeq: 2 BYE"]))])

LITERAL = re.compile(rb'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"0": b"\x00", b"\\": b"\\", b'"': b'"',
           b"'": b"'", b"?": b"?", b"a": b"\x07", b"b": b"\x08", b"f": b"\x0c", b"v": b"\x0b"}


def unescape(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i:i + 1]
        if c != b"\\" or i + 1 >= len(raw):
            out += c
            i += 1
            continue
        n = raw[i + 1:i + 2]
        if n == b"x":
            m = re.match(rb"[0-9a-fA-F]{1,2}", raw[i + 2:])
            if m:
                out.append(int(m.group(0), 16))
                i += 2 + len(m.group(0))
                continue
        if n in b"01234567" and n != b"":
            m = re.match(rb"[0-7]{1,3}", raw[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
            continue
        out += ESCAPES.get(n, n)
        i += 2
    return bytes(out)


def literal_groups(path):
    """Adjacent string literals of a C++ file, joined and unescaped."""
    text = path.read_bytes()
    text = re.sub(rb"R\"\((.*?)\)\"", b'""', text, flags=re.S)  # raw strings: skipped
    text = re.sub(rb"//[^\n]*", b"", text)
    groups = []
    pos = 0
    while True:
        m = LITERAL.search(text, pos)
        if not m:
            break
        # skip char literals like '"'
        if m.start() > 0 and text[m.start() - 1:m.start()] == b"'":
            pos = m.end()
            continue
        parts = [m.group(1)]
        pos = m.end()
        while True:
            n = re.compile(rb'\s*"((?:[^"\\\n]|\\.)*)"').match(text, pos)
            if not n:
                break
            parts.append(n.group(1))
            pos = n.end()
        groups.append(unescape(b"".join(parts)))
    return groups


def write(folder, items):
    folder.mkdir(parents=True, exist_ok=True)
    for data in items:
        if data:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    root = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2])
    sip_sources = sorted(root.glob("tests/router/*Test.cpp"))
    messages = []
    for f in sip_sources:
        if f.exists():
            messages += [g for g in literal_groups(f) if b"\r\n" in g or b"SIP/2.0" in g]
    messages += TORTURE + HOSTILE + [text for d in SPELLINGS for _, text in d]


    ini = []
    sample = root / "qen.ini"
    if sample.exists():
        ini.append(sample.read_bytes())
    for f in sorted(root.glob("tests/config/*Test.cpp")):
        ini += [g for g in literal_groups(f) if b"=" in g and (b"\n" in g or b"[" in g)]
    ini += [
        b"[settings]\nbindport=99999999999\nloglevel=-5\nworketthreads=0\nmaxrecvqueuesize=-1\n"
        b"fw_noblockiplist=,\nserverstatival=-1\nprioritization=1e400\nmaxnetworkspeed=nan\n",
        b"\xef\xbb\xbf[SETTINGS]\r\n  LogLevel = '9'  \r\nbindip = \"*\"\r\n[settings]\r\nloglevel=1\r\n",
        b"[stringrewrite]\nstr_from_0=a\nstr_to_0=aa\nstr_from_1=A\nstr_to_1=\nstr_from_5=x\n",
        b"[block_ip]\nip_0=NULL\nip_1=//c\nip_2=10.0.0.1 // c\nip_3=\x00\n",
        b"[settings\nkey=\n=value\n[]\n[ ]\nk=v\n" + b"x" * 3000 + b"=y\nz=" + b"q" * 3000 + b"\n",
    ]
    write(out / "SettingsFuzzer", ini)

    # Router inputs: datagrams joined by SEP, each led by one control byte (see RouterFuzzer).
    router = []
    for i, m in enumerate(messages):
        router.append(bytes([i % 8]) + m)
    for i in range(0, len(messages) - 1, 2):
        router.append(bytes([0]) + messages[i] + SEP + bytes([1]) + messages[i + 1])
    # The hostile classes from a client under each header setting, and from a server after
    # a client's call.
    for i, m in enumerate(HOSTILE):
        router.append(bytes([(i % 4) << 3 | (i % 3) << 5]) + m)
        router.append(bytes([6 + i % 2]) + m)
        router.append(bytes([0]) + HOSTILE[0] + SEP + bytes([6]) + m)
    for datagrams in SPELLINGS:
        router.append(SEP.join(bytes([c]) + text for c, text in datagrams))
        router.append(SEP.join(bytes([c | 0x08 if i == 0 else c]) + text
                               for i, (c, text) in enumerate(datagrams)))  # alg_kelo 1
    write(out / "RouterFuzzer", router)


if __name__ == "__main__":
    main()
