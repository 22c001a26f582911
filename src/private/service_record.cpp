/*
 * Turns the JSON of the private services reply into typed records. Both decoders chain their reads
 * on one JsonFields object and ask it for an error only once, at the end, so nothing is checked
 * between reads. The fields go straight into the caller's object, so the returned Error has to be
 * tested before that object is used.
 */
#include "private/service_record.hpp"

#include "core/json.hpp"

namespace halvern {

Error PrivateServiceRecord::decode(const boost::json::value& value, PrivateServiceRecord& out) {
  JsonFields fields(value, "privateServiceRecord");
  fields.read("service_id", out.ServiceID)
      .read("service_name", out.ServiceName)
      .read("protocol", out.Protocol)
      .read("machine_id", out.MachineID)
      .read("machine_name", out.MachineName)
      .read("session_id", out.SessionID)
      .read("session_connected", out.SessionConnected)
      .read("client_version", out.ClientVersion)
      .read("registered_at", out.RegisteredAt)
      .records("direct_candidates", out.DirectCandidates)
      .read("node_id", out.NodeID)
      .read("relay_url", out.RelayURL)
      .record("direct_peer", out.Peer);
  return fields.error();
}

Error PrivateServicesResponse::decode(const boost::json::value& value, PrivateServicesResponse& out) {
  JsonFields fields(value, "privateServicesResponse");
  fields.records("services", out.Services)
      .read("stun_servers", out.StunServers)
      .read("latest_version", out.LatestVersion);
  return fields.error();
}

}  // namespace halvern
