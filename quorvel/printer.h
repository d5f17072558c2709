#ifndef QUORVEL_PRINTER_H_
#define QUORVEL_PRINTER_H_

#include <json/value.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quorvel/console.h"
#include "sdk/kelvaron_sdk.h"

// Results as the user sees them: the SDK record's own compact JSON, either
// as it is ("-s") or laid out with tabs, bare or as [title, value] ("-t").
// Text is written as UTF-8, the console encoding of this platform.
//
// The main thread, or the SDK's callback thread in the streaming actions
// (which print nothing from the main thread meanwhile).
namespace quorvel {

// Writes |text| (a writer's malloc'ed JSON) under |title| on |stream| and
// frees it; a null text writes nothing.
void printResult(const Console& console, FILE* stream, const char* title, char* text);
// A record's head on the error stream under "error".
void printError(const Console& console, const KelvaronSDK_Result& head);
// |value| laid out by the JSON library (one line with "-s"), as [title,
// value] with "-t".
void writeStyledJson(const Console& console, FILE* stream, const char* title, const Json::Value& value);

// Parses a writer's text; an unreadable text gives null. Frees the text.
Json::Value parseWriterText(char* text);

// One server as "current_server" and the directory print it: "tag"
// (private, country and city in lower case, number) and "friendlyName",
// then every member of the server's own JSON.
Json::Value buildServerJson(const Json::Value& serverJson, const KelvaronSDK_Server& server);
void printCurrentServer(const Console& console, const KelvaronSDK_ConnectResult& result);
// The directory's servers split into {"private": [...], "public": [...]};
// as many as both the JSON and the records hold.
Json::Value groupServers(const Json::Value& serversJson, const KelvaronSDK_Server* servers, size_t count);

// The adapter filter: an element passes when the filter is empty or its
// "adapterID" text (empty when missing) is one of the words.
bool passesAdapterFilter(const Json::Value& element, const std::vector<std::string>& filter);
// The elements of an array that pass, in order.
Json::Value filterAdapters(const Json::Value& adapters, const std::vector<std::string>& filter);
// {"time", "connections": the passing elements} of a connection-statistics
// JSON.
Json::Value filterConnectionStats(const Json::Value& stats, const std::vector<std::string>& filter);

}  // namespace quorvel

#endif  // QUORVEL_PRINTER_H_
