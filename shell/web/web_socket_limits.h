// Limits on the web shell's WebSocket that libsoup does not keep by itself:
// a message is bounded as a whole (the sum of its fragments, after
// permessage-deflate has inflated it), and what waits to be written to a
// browser is known, so that one that stops reading can be let go.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <cstdint>

namespace tvf::web {

// A permessage-deflate extension whose inflation stops at `maxMessageBytes`
// a message (the connection then closes with 1009); compression of what the
// program sends and the handshake are libsoup's own.
GType boundedDeflateExtensionType();
// Sets the bound of the messages the extensions of this type accept.
void setMaxInflatedMessageBytes(uint64_t maxMessageBytes);

// An extension the handshake never names: put last on a connection, it
// counts each incoming message's fragments (after inflation) and closes the
// connection with 1009 once they pass `maxMessageBytes`; it also counts the
// bytes of every frame queued to be sent.
SoupWebsocketExtension* newMessageGuard(uint64_t maxMessageBytes);
uint64_t guardQueuedBytes(SoupWebsocketExtension* guard);

// An output stream that passes everything on to `stream`'s output and counts
// the bytes written; closing it closes `stream`.
GOutputStream* newCountingOutput(GIOStream* stream);
uint64_t countedBytes(GOutputStream* counting);

}  // namespace tvf::web
