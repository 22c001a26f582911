/*
 * Decodes the tunnel list reply, field by field, into the plain structs of the header. Each decode
 * wraps its JSON value in a JsonFields with a type label, chains the reads and returns the error
 * kept there, so a caller must check it before using the struct. ListTunnelResponse is the
 * outermost; it uses record and records for the members whose types have a decode of their own.
 */
#include "tunnel/tunnel_list.hpp"

#include "core/json.hpp"

namespace halvern {

Error TunnelRecord::decode(const json::value& value, TunnelRecord& out) {
  JsonFields f(value, "tunnelRecord");
  f.read("kind", out.Kind)
      .read("id", out.ID)
      .read("status", out.Status)
      .read("agent_connected", out.AgentConnected)
      .read("live_count", out.LiveCount)
      .read("url", out.URL)
      .read("subdomain", out.Subdomain)
      .read("local_url", out.LocalURL)
      .read("address", out.Address)
      .read("remote_port", out.RemotePort)
      .read("local_host", out.LocalHost)
      .read("local_port", out.LocalPort)
      .read("session_id", out.SessionID)
      .read("session_client_label", out.SessionLabel)
      .read("session_connected", out.SessionConnected)
      .read("access_mode", out.AccessMode)
      .read("allowed_sources", out.AllowedSources)
      .read("locked_ip", out.LockedIP);
  // Asked for once, after the whole chain, because the chained reads do not hand back an Error
  // themselves.
  return f.error();
}

Error TunnelCounts::decode(const json::value& value, TunnelCounts& out) {
  JsonFields f(value, "tunnelCounts");
  f.read("http_active", out.HTTPActive).read("tcp_active", out.TCPActive);
  return f.error();
}

Error TunnelLimits::decode(const json::value& value, TunnelLimits& out) {
  JsonFields f(value, "tunnelLimits");
  f.read("http_active", out.HTTPActive);
  return f.error();
}

Error ListTunnelResponse::decode(const json::value& value, ListTunnelResponse& out) {
  JsonFields f(value, "listTunnelResponse");
  f.records("http", out.HTTP)
      .records("tcp", out.TCP)
      .read("connected", out.Connected)
      .read("connected_session_count", out.ConnectedSessionCount)
      .record("counts", out.Counts)
      .record("limits", out.Limits);
  return f.error();
}

}  // namespace halvern
