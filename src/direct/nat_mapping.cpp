#include "direct/nat_mapping.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/url.hpp"

namespace halvern {

namespace {

std::string addressOf(const MappedAddress& m) { return joinHostPort(m.host, m.port); }

bool isOwnAddress(const MappedAddress& m, const std::vector<std::string>& ownAddresses, int localPort) {
  if (m.port != localPort) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(m.host, ec);
  if (!ec && ip.is_loopback()) return true;
  return std::find(ownAddresses.begin(), ownAddresses.end(), m.host) != ownAddresses.end();
}

}  // namespace

std::string_view natMappingName(NatMapping mapping) {
  switch (mapping) {
    case NatMapping::none:
      return "none";
    case NatMapping::endpointIndependent:
      return "endpoint-independent";
    case NatMapping::endpointDependent:
      return "endpoint-dependent";
    case NatMapping::unknown:
      break;
  }
  return "unknown";
}

NatMapping natMappingFromName(std::string_view name) {
  for (auto m : {NatMapping::none, NatMapping::endpointIndependent, NatMapping::endpointDependent}) {
    if (name == natMappingName(m)) return m;
  }
  return NatMapping::unknown;
}

NatMappingReport classifyNatMapping(const std::vector<STUNObservation>& answers, size_t serversAsked,
                                    const std::vector<std::string>& ownAddresses, int localPort) {
  NatMappingReport r;
  if (answers.empty()) {
    r.detail = serversAsked == 0 ? "no STUN server configured" : "no STUN server answered";
    return r;
  }
  const auto& first = answers[0];
  r.reflexive = addressOf(first.mapped);
  // One answer is enough to see that nothing translates the address.
  if (isOwnAddress(first.mapped, ownAddresses, localPort)) {
    r.mapping = NatMapping::none;
    r.detail = first.server + " sees this machine's own address " + r.reflexive;
    return r;
  }
  if (answers.size() < 2) {
    r.detail = serversAsked < 2 ? "only one STUN server configured"
                                : "only one of " + std::to_string(serversAsked) + " STUN servers answered";
    return r;
  }
  const auto& second = answers[1];
  if (addressOf(second.mapped) == r.reflexive) {
    r.mapping = NatMapping::endpointIndependent;
    r.detail = r.reflexive + " seen by " + first.server + " and " + second.server;
  } else {
    r.mapping = NatMapping::endpointDependent;
    r.detail = r.reflexive + " seen by " + first.server + ", " + addressOf(second.mapped) + " by " + second.server;
  }
  return r;
}

std::string natMappingLine(const NatMappingReport& report) {
  return "NAT mapping: " + std::string(natMappingName(report.mapping)) + " (" + report.detail + ")";
}

void markNatMapping(std::vector<DirectCandidate>& candidates, const NatMappingReport& report) {
  if (report.mapping == NatMapping::unknown) return;
  for (auto& c : candidates) {
    if (c.address() == report.reflexive) {
      c.Mapping = natMappingName(report.mapping);
      return;
    }
  }
}

NatMapping natMappingOf(const std::vector<DirectCandidate>& candidates) {
  for (const auto& c : candidates) {
    if (auto m = natMappingFromName(c.Mapping); m != NatMapping::unknown) return m;
  }
  return NatMapping::unknown;
}

bool portMappingOffered(const std::vector<DirectCandidate>& local, const std::vector<DirectCandidate>& remote) {
  auto mapped = [](const std::vector<DirectCandidate>& list) {
    return std::any_of(list.begin(), list.end(), [](const auto& c) { return c.Type == kCandidatePortMapped; });
  };
  return mapped(local) || mapped(remote);
}

bool behindOnePublicAddress(const std::vector<DirectCandidate>& local, const std::vector<DirectCandidate>& remote) {
  for (const auto& ours : local) {
    if (ours.Type != kCandidateSrflx) continue;
    for (const auto& theirs : remote) {
      if (theirs.Type == kCandidateSrflx && theirs.Host == ours.Host) return true;
    }
  }
  return false;
}

}  // namespace halvern
