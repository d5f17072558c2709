/*
 * Turns the SDK's JSON texts and records into the program's printed results. With singleLine,
 * printResult writes the SDK's text as it came; otherwise the text is parsed into a Json::Value
 * and laid out again by writeStyledJson. The server and adapter functions only build or reduce
 * such values and keep no state. A text handed to printResult or parseWriterText is freed there,
 * so the caller must not use it afterwards.
 */
#include "quorvel/printer.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

namespace quorvel {

namespace {

// Every printed character goes through here.
void writeConsoleText(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Reads at most width bytes, so a field filled to its end without a terminator is not overrun.
std::string Lower(const char* text, size_t width) {
  std::string out(text, strnlen(text, width));
  // tolower is undefined for negative values, which a plain char above 0x7F may be; hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name users know a server by.
std::string FriendlyName(const KelvaronSDK_Server& server) {
  return std::string(server.displayName, strnlen(server.displayName, sizeof(server.displayName)));
}

}  // namespace

Json::Value parseWriterText(char* text) {
  Json::Value value;
  if (!text) return value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The library throws past its nesting limit; a text it cannot read
  // prints as null.
  try {
    // The reset drops whatever was read before the error.
    if (!reader->parse(text, text + std::strlen(text), &value, &errors)) value = Json::Value();
  } catch (const std::exception&) {
    value = Json::Value();
  }
  // Reached after a good parse, a failed one and a caught exception alike. It has to follow the
  // parse, which reads straight from this buffer.
  KelvaronSDK_freeString(text);
  return value;
}

void writeStyledJson(const Console& console, FILE* stream, const char* title, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  // An empty indentation also drops the line breaks, which gives the one-line form.
  if (console.singleLine) builder["indentation"] = "";
  Json::Value printed = value;
  if (console.titled) {
    printed = Json::Value(Json::arrayValue);
    printed.append(title);
    printed.append(value);
  }
  writeConsoleText(stream, Json::writeString(builder, printed) + "\n");
  // Output to a pipe or file is buffered in blocks, so without the flush a streamed result could
  // appear late.
  std::fflush(stream);
}

void printResult(const Console& console, FILE* stream, const char* title, char* text) {
  if (!text) return;
  if (console.singleLine) {
    std::string line;
    // The title goes between the quotes unescaped, so it must hold no quote or backslash.
    if (console.titled) line += std::string("[\"") + title + "\",";
    line += text;
    if (console.titled) line += "]";
    writeConsoleText(stream, line + "\n");
    std::fflush(stream);
    // This branch returns before parseWriterText, which frees the text on the other path.
    KelvaronSDK_freeString(text);
    return;
  }
  writeStyledJson(console, stream, title, parseWriterText(text));
}

void printError(const Console& console, const KelvaronSDK_Result& head) {
  printResult(console, console.err, "error", KelvaronSDK_resultErrorToJson(head));
}

// The tag comes from the record, not from the JSON: country "US", city "NYC", number 3 and
// isPrivate give "privateus-nyc-3".
Json::Value buildServerJson(const Json::Value& serverJson, const KelvaronSDK_Server& server) {
  char tag[100];
  std::snprintf(tag, sizeof(tag), "%s%s-%s-%d", server.isPrivate ? "private" : "",
                Lower(server.country, sizeof(server.country)).c_str(), Lower(server.city, sizeof(server.city)).c_str(),
                server.num);
  Json::Value out(Json::objectValue);
  out["tag"] = tag;
  out["friendlyName"] = FriendlyName(server);
  // getMemberNames may only be called on an object or null; for anything else the result keeps
  // just the two members above.
  if (serverJson.isObject()) {
    // Copied last, so a member of the same name in the server's JSON replaces the one set above.
    for (const std::string& name : serverJson.getMemberNames()) out[name] = serverJson[name];
  }
  return out;
}

// Uses the JSON writer even with singleLine, because the added members are not in the SDK's text.
void printCurrentServer(const Console& console, const KelvaronSDK_ConnectResult& result) {
  const Json::Value server = parseWriterText(KelvaronSDK_connectResultToJson(result));
  writeStyledJson(console, console.out, "current_server", buildServerJson(server, result.server));
}

Json::Value groupServers(const Json::Value& serversJson, const KelvaronSDK_Server* servers, size_t count) {
  Json::Value out(Json::objectValue);
  // Both arrays are created up front so that an empty group still prints as [].
  out["public"] = Json::Value(Json::arrayValue);
  out["private"] = Json::Value(Json::arrayValue);
  if (!serversJson.isArray()) return out;
  // Element i of the JSON and record i must describe the same server, as they are paired by
  // position alone.
  for (Json::ArrayIndex i = 0; i < serversJson.size() && i < count; ++i) {
    out[servers[i].isPrivate ? "private" : "public"].append(buildServerJson(serversJson[i], servers[i]));
  }
  return out;
}

bool passesAdapterFilter(const Json::Value& element, const std::vector<std::string>& filter) {
  if (filter.empty()) return true;
  std::string id;
  // isObject comes first because isMember throws on other types. An id that is missing or no
  // string stays "", which only an empty filter word matches.
  if (element.isObject() && element.isMember("adapterID") && element["adapterID"].isString()) {
    id = element["adapterID"].asString();
  }
  for (const std::string& word : filter) {
    if (word == id) return true;
  }
  return false;
}

Json::Value filterAdapters(const Json::Value& adapters, const std::vector<std::string>& filter) {
  Json::Value out(Json::arrayValue);
  if (!adapters.isArray()) return out;
  for (const Json::Value& adapter : adapters) {
    if (passesAdapterFilter(adapter, filter)) out.append(adapter);
  }
  return out;
}

Json::Value filterConnectionStats(const Json::Value& stats, const std::vector<std::string>& filter) {
  Json::Value out(Json::objectValue);
  // On a const value a missing member reads as null and is not inserted, so missing connections
  // become an empty array.
  out["time"] = stats.isObject() ? stats["time"] : Json::Value();
  out["connections"] = filterAdapters(stats.isObject() ? stats["connections"] : Json::Value(), filter);
  return out;
}

}  // namespace quorvel
