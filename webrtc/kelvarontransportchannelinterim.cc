// Stand-ins for the retransmission steps that the send and acknowledgement
// paths run first, so that the channel links while they are being built:
// with nothing queued or failed there is nothing to send again. Remove this
// file when the retransmission code joins the channel.

#include "webrtc/kelvarontransportchannel.h"

namespace kelvaron {

bool KelvaronTransportChannel::SendQueuedRetransmissions() { return true; }

bool KelvaronTransportChannel::RetryFailedRetransmissions() { return true; }

}  // namespace kelvaron
