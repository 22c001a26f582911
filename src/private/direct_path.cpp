/*
 * Turns JSON messages into the records of the direct path, one leniently and one with an error for
 * the caller.
 */
#include "private/direct_path.hpp"

#include "cli/json_convert.hpp"
#include "core/json.hpp"

namespace halvern {

DirectAuthorization directAuthorizationFrom(const boost::json::value& message) {
  return DirectAuthorization{asString(message, "attempt_id"), asString(message, "secret"),
                             asString(message, "service_id"), asFloat(message, "expires_at"),
                             directCandidatesFromAny(member(message, "source_candidates"))};
}

Error PrivateConnectResponse::decode(const boost::json::value& value, PrivateConnectResponse& out) {
  JsonFields fields(value, "privateConnectResponse");
  fields.read("attempt_id", out.AttemptID)
      .read("secret", out.Secret)
      .read("expires_at", out.ExpiresAt)
      .record("service", out.Service)
      .read("stun_servers", out.StunServers)
      .read("direct_available", out.DirectAvailable)
      .read("direct_error", out.DirectError);
  // One check covers the whole chain of reads, so a caller should use out only when no error comes
  // back.
  return fields.error();
}

}  // namespace halvern
