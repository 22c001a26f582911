#include "private/services_json.hpp"

#include <boost/json/object.hpp>

#include "core/strings.hpp"

namespace halvern {

namespace json = boost::json;

json::array privateServicesJSON(const std::vector<PrivateServiceRecord>& list) {
  json::array out;
  for (const auto& r : list) {
    json::array candidates;
    for (const auto& d : r.DirectCandidates) {
      candidates.emplace_back(json::object{{"host", d.Host}, {"port", d.Port}, {"type", d.Type}});
    }
    out.emplace_back(json::object{
        {"machine_name", r.MachineName},
        {"service_name", r.ServiceName},
        {"service_id", r.ServiceID},
        {"machine_id", r.MachineID},
        {"protocol", r.Protocol},
        {"client_version", trimSpace(r.ClientVersion).empty() ? std::string("unknown") : r.ClientVersion},
        {"direct_candidates", std::move(candidates)},
    });
  }
  return out;
}

}  // namespace halvern
