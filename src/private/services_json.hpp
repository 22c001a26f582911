#pragma once
// The JSON form of the `services` listing: one object per online service,
// in the server's order, with the facts the numbered listing shows.
#include <boost/json/array.hpp>
#include <vector>

#include "private/service_record.hpp"

namespace halvern {

// [{"machine_name", "service_name", "service_id", "machine_id", "protocol",
//   "client_version" ("unknown" when blank), "direct_candidates": [{"host", "port", "type"}]}]
boost::json::array privateServicesJSON(const std::vector<PrivateServiceRecord>& list);

}  // namespace halvern
