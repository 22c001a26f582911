#include "doctor/doctor_verdict.hpp"

namespace halvern {

bool clockOffsetNoticeable(std::optional<std::int64_t> offsetSeconds) {
  return offsetSeconds && (*offsetSeconds > kClockOffsetNoticeSeconds || *offsetSeconds < -kClockOffsetNoticeSeconds);
}

std::string doctorVerdict(const DoctorFindings& f) {
  if (f.stunServers == 0) {
    return "no STUN server is configured or announced: this machine cannot learn its public address";
  }
  if (f.stunAnswered == 0) return "UDP looks blocked: no STUN server answered";
  if (f.mapping == NatMapping::endpointDependent && !f.portMapping) {
    return "the NAT maps each destination to a port of its own: only a peer whose NAT is endpoint-independent "
           "can connect directly";
  }
  if (clockOffsetNoticeable(f.clockOffsetSeconds)) {
    return "the clock is " +
           std::to_string(*f.clockOffsetSeconds < 0 ? -*f.clockOffsetSeconds : *f.clockOffsetSeconds) +
           " s off the server's: direct authorizations may be refused as expired";
  }
  if (f.buffersTooSmall) {
    return "the UDP buffer limits are smaller than the direct path asks for: direct connections work but slowly";
  }
  return kDoctorVerdictOK;
}

}  // namespace halvern
