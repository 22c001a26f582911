#include "channel/envelope.hpp"

#include "cli/json_convert.hpp"
#include "core/json.hpp"

namespace halvern {

std::string encodeMessage(const boost::json::value& message) {
  std::string text = encodeJSON(message);
  text += '\n';
  return text;
}

Result<boost::json::value> decodeMessage(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  // A JSON null decodes as an empty message (no type), like an empty map.
  if (parsed->is_null()) return boost::json::value(boost::json::object());
  if (!parsed->is_object()) {
    return makeError("json: cannot unmarshal " + std::string(jsonKindName(*parsed)) +
                     " into value of type message");
  }
  return parsed;
}

std::string messageType(const boost::json::value& message) {
  if (!message.is_object()) return "";
  auto* type = message.get_object().if_contains("type");
  if (!type || !type->is_string()) return "";
  return std::string(type->get_string());
}

}  // namespace halvern

namespace halvern {

std::string helloSessionID(const boost::json::value& message) {
  const boost::json::value* id = member(message, "session_id");
  if (!id || id->is_null()) return "";
  return asString(id);
}

}  // namespace halvern
