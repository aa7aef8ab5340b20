/*
 * Lays out an enter request as a JSON object with numeric keys and returns it as text without
 * indentation.
 */
#include "enter_token/enter_request.h"

#include <json/json.h>


namespace enter_token {

std::string EnterRequestJson(const EnterRequestFields& fields) {
  Json::Value root(Json::objectValue);
  for (const char* key : {"1", "2", "3", "4", "26"}) {
    auto it = fields.login.find(key);
    // An absent login field is still written, as an empty string.
    root[key] = it == fields.login.end() ? std::string() : it->second;
  }
  root["5"] = Json::UInt64(fields.login5);
  // The link list travels as the text of a JSON array.
  Json::Value links(Json::arrayValue);
  for (const std::string& link : fields.links) links.append(link);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Encoded twice: the list becomes a string whose content is an array, such as ["h:80"].
  root["100"] = Json::writeString(builder, links);
  root["102"] = fields.data_folder;
  root["103"] = Json::UInt(fields.log_level);
  // Without a modulus the version is dropped too, whatever its value.
  if (!fields.rsa_modulus.empty()) {
    root["104"] = fields.rsa_modulus;
    root["105"] = Json::Int(fields.rsa_version);
  }
  root["106"] = Json::Int(fields.version_flag);
  root["1000"] = fields.extra;
  return Json::writeString(builder, root);
}

}  // namespace enter_token
