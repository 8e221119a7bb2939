// The one process-wide set of SIP header-name constants. Public to every subsystem.
//
// A header is searched by its name with the line end in front and the colon behind
// ("\r\nvia:"), in any case; the leading line end keeps the start line and text inside other
// headers from matching and makes the compact forms ("\r\nf:") safe to search for.
//
// Threads: built once on first use (thread-safe) and never destroyed; read-only afterwards,
// so any thread may pass the constants to the helpers of Common.
#pragma once

#include "foundation/StringEx.h"

class SipHeaderConstants {
 public:
  SipHeaderConstants();
  SipHeaderConstants(const SipHeaderConstants&) = delete;
  SipHeaderConstants& operator=(const SipHeaderConstants&) = delete;

  const StringEx HdrUserAgent;       // "\r\nuser-agent:"
  const StringEx HdrServer;          // "\r\nserver:"
  const StringEx HdrCallId;          // "\r\ncall-id:"
  const StringEx HdrCallIdCompact;   // "\r\ni:"
  const StringEx HdrVia;             // "\r\nvia:" (no constant for the compact form)
  const StringEx HdrContact;         // "\r\ncontact:"
  const StringEx HdrContactCompact;  // "\r\nm:"
  const StringEx HdrFrom;            // "\r\nfrom:"
  const StringEx HdrFromCompact;     // "\r\nf:"
  const StringEx HdrTo;              // "\r\nto:"
  const StringEx HdrToCompact;       // "\r\nt:"
  const StringEx TokSip;             // "sip:"
  const StringEx HdrXMsl;            // "\r\nx-msl:"
  const StringEx HdrRoute;           // "\r\nroute:"
  const StringEx HdrRecordRoute;     // "\r\nrecord-route:"
  const StringEx HdrQenDst;          // "\r\nqen-dst:"
  const StringEx HdrQenSrc;          // "\r\nqen-src:"
  const StringEx HdrQenNode;         // "\r\nqen-node:"
  const StringEx TokCrlf;            // "\r\n": the end mark of a header value
  const StringEx TokComma;           // ",": list separator inside a header
  const StringEx TokSpaceSip;        // " sip:": a SIP URI after a blank (display name)
  const StringEx TokAt;              // "@": user and host separator
};

// The process-wide set, built on first use and never destroyed.
const SipHeaderConstants& SipHdr();
