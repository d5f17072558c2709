/*
 * Keeps the one reader of the connection settings for the whole process, passes it on to the DTLS
 * sessions as well, and reads a null value while none is set.
 */
#include "webrtc/connection/connectionsettings.h"

#include <utility>

#include "webrtc/connection/dtlssessionwrapper.h"

namespace kelvaron {
namespace {

ConnectionSettingsReader& Reader() {
  // Allocated once and not deleted, so it can still be used while static objects are destroyed.
  static ConnectionSettingsReader* reader = new ConnectionSettingsReader;
  return *reader;
}

}  // namespace

void SetConnectionSettingsReader(ConnectionSettingsReader reader) {
  DtlsSessionWrapper::SetConnectionSettingsReader(reader);
  // The move comes last, since |reader| must not be relied on after it.
  Reader() = std::move(reader);
}

Json::Value ReadConnectionSettings() { return Reader() ? Reader()() : Json::Value(); }

}  // namespace kelvaron
