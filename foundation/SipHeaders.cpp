#include "foundation/SipHeaders.h"

SipHeaderConstants::SipHeaderConstants()
    : HdrUserAgent("\r\nuser-agent:"),
      HdrServer("\r\nserver:"),
      HdrCallId("\r\ncall-id:"),
      HdrCallIdCompact("\r\ni:"),
      HdrVia("\r\nvia:"),
      HdrContact("\r\ncontact:"),
      HdrContactCompact("\r\nm:"),
      HdrFrom("\r\nfrom:"),
      HdrFromCompact("\r\nf:"),
      HdrTo("\r\nto:"),
      HdrToCompact("\r\nt:"),
      TokSip("sip:"),
      HdrXMsl("\r\nx-msl:"),
      HdrRoute("\r\nroute:"),
      HdrRecordRoute("\r\nrecord-route:"),
      HdrQenDst("\r\nqen-dst:"),
      HdrQenSrc("\r\nqen-src:"),
      HdrQenNode("\r\nqen-node:"),
      TokCrlf("\r\n"),
      TokComma(","),
      TokSpaceSip(" sip:"),
      TokAt("@") {}

const SipHeaderConstants& SipHdr() {
  // Never destroyed: threads may still read the constants while the process ends.
  static const SipHeaderConstants* const constants = new SipHeaderConstants();
  return *constants;
}
