/*
 * Bounds what a libsoup WebSocket connection takes in and measures what it sends, through three
 * GObject types. BoundedDeflate is registered as permessage-deflate: it hands the handshake
 * parameters and outgoing compression to an inner libsoup deflate extension, but inflates incoming
 * frames itself with zlib, checking each message's inflated bytes against a process-wide bound.
 * MessageGuard sums each incoming message's fragment sizes against its own bound and adds up the
 * wire size of outgoing frames. CountingOutput forwards blocking and pollable writes to an IO
 * stream's output and counts the bytes accepted.
 */
#include "shell/web/web_socket_limits.h"

#include <zlib.h>

#include <atomic>
#include <vector>

// GObject types in C style: the macros below define them.
// NOLINTBEGIN

namespace {

// Read on every call to inflateInto, so a new value from setMaxInflatedMessageBytes applies to the
// next frame of any connection. The default is 16 * 1024 * 1024 = 16777216 bytes.
std::atomic<uint64_t> maxInflatedBytes{16 * 1024 * 1024};

// Masks for the first header byte of a WebSocket frame. kControl is set in every control opcode
// (0x8 to 0xF), and kRsv1 marks the first frame of a compressed message.
constexpr guint8 kFin = 0x80;
constexpr guint8 kRsv1 = 0x40;
constexpr guint8 kControl = 0x08;
// Output grows by this much per inflate call, so a message can pass the bound by at most one chunk
// before it is caught.
constexpr size_t kInflateChunk = 16384;

// Takes over the caller's reference to payload and drops it, so each incoming handler that refuses
// a frame returns null with an error set and owns nothing afterwards.
GBytes* refuse(GError** error, int code, const char* text, GBytes* payload) {
    g_set_error_literal(error, SOUP_WEBSOCKET_ERROR, code, text);
    g_bytes_unref(payload);
    return nullptr;
}

// --- Bounded permessage-deflate ---------------------------------------------------

struct BoundedDeflate {
    SoupWebsocketExtension parent;
    // libsoup's own extension: the handshake's parameters and compression.
    SoupWebsocketExtension* inner;
    // Raw inflate state kept across frames, because one compressed message can span several
    // fragments.
    z_stream inflater;
    bool inflaterReady;
    bool ongoing;       // a compressed message has more frames to come
    bool failed;        // the connection is closing: nothing more is inflated
    // Reset only when a new compressed message starts. It is compared with maxInflatedBytes after
    // every chunk.
    uint64_t produced;  // inflated bytes of the message so far
};

struct BoundedDeflateClass {
    SoupWebsocketExtensionClass parent_class;
};

G_DEFINE_TYPE(BoundedDeflate, bounded_deflate, SOUP_TYPE_WEBSOCKET_EXTENSION)

void bounded_deflate_init(BoundedDeflate* self) {
    // The inner extension owns the negotiated parameters. This object keeps one reference and
    // drops it in finalize.
    self->inner =
        SOUP_WEBSOCKET_EXTENSION(g_object_new(SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE, nullptr));
    self->inflaterReady = false;
    self->ongoing = false;
    self->failed = false;
    self->produced = 0;
}

void bounded_deflate_finalize(GObject* object) {
    auto* self = reinterpret_cast<BoundedDeflate*>(object);
    // inflateEnd runs only if inflateInit2 succeeded in configure.
    if (self->inflaterReady) inflateEnd(&self->inflater);
    g_object_unref(self->inner);
    G_OBJECT_CLASS(bounded_deflate_parent_class)->finalize(object);
}

gboolean bounded_deflate_configure(SoupWebsocketExtension* extension,
                                   SoupWebsocketConnectionType type, GHashTable* params,
                                   GError** error) {
    auto* self = reinterpret_cast<BoundedDeflate*>(extension);
    // When libsoup's own configure rejects the parameters, the inflater is left uninitialised and
    // the error passes through unchanged.
    if (!soup_websocket_extension_configure(self->inner, type, params, error)) return FALSE;
    // The largest window inflates whatever window the browser chose.
    self->inflater = z_stream{};
    // A negative window size selects raw deflate with no zlib header. If the init fails, configure
    // still succeeds, and each compressed message is later refused with UNSUPPORTED_DATA.
    self->inflaterReady = inflateInit2(&self->inflater, -15) == Z_OK;
    return TRUE;
}

char* bounded_deflate_request_params(SoupWebsocketExtension* extension) {
    return soup_websocket_extension_get_request_params(
        reinterpret_cast<BoundedDeflate*>(extension)->inner);
}

char* bounded_deflate_response_params(SoupWebsocketExtension* extension) {
    return soup_websocket_extension_get_response_params(
        reinterpret_cast<BoundedDeflate*>(extension)->inner);
}

GBytes* bounded_deflate_outgoing(SoupWebsocketExtension* extension, guint8* header, GBytes* payload,
                                 GError** error) {
    return soup_websocket_extension_process_outgoing_message(
        reinterpret_cast<BoundedDeflate*>(extension)->inner, header, payload, error);
}

// Inflates `size` bytes into `out`; false when the message passes the bound
// (`*tooBig` set) or the data is not deflate.
bool inflateInto(BoundedDeflate* self, const guint8* data, size_t size, std::vector<guint8>& out,
                 bool* tooBig) {
    // The loop inflates until the input is used up and zlib leaves room in the last chunk. For
    // example, 100 compressed bytes inflating to 40000 take three chunks: 16384, 16384 and 7232.
    // The third leaves avail_out non-zero with no input left, so the loop returns true.
    z_stream& z = self->inflater;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    const uint64_t limit = maxInflatedBytes.load();
    for (;;) {
        size_t at = out.size();
        out.resize(at + kInflateChunk);
        z.next_out = out.data() + at;
        z.avail_out = kInflateChunk;
        int r = inflate(&z, Z_SYNC_FLUSH);
        size_t got = kInflateChunk - z.avail_out;
        out.resize(at + got);
        self->produced += got;
        if (self->produced > limit) {
            *tooBig = true;
            return false;
        }
        // After a final block, the stream is reset and any input that follows starts a fresh
        // stream within the same message.
        if (r == Z_STREAM_END) {
            // A final block ends the stream; the message may go on after it.
            inflateReset(&z);
            if (z.avail_in == 0) return true;
            continue;
        }
        // Z_BUF_ERROR only means no progress was possible; any other error means the data is not
        // deflate.
        if (r != Z_OK && r != Z_BUF_ERROR) return false;
        // A full chunk can hide more pending output, so the loop continues while avail_out is
        // zero.
        if (z.avail_out != 0 && (z.avail_in == 0 || r == Z_BUF_ERROR)) return true;
    }
}

GBytes* bounded_deflate_incoming(SoupWebsocketExtension* extension, guint8* header, GBytes* payload,
                                 GError** error) {
    auto* self = reinterpret_cast<BoundedDeflate*>(extension);
    // Set only by a size refusal; from then on every frame, control frames included, is refused.
    if (self->failed)
        return refuse(error, SOUP_WEBSOCKET_CLOSE_TOO_BIG, "WebSocket message too large", payload);
    if (header[0] & kControl) return payload;
    bool compressed = header[0] & kRsv1;
    // Uncompressed messages and control frames pass untouched. RSV1 is only legal on the first
    // frame, so a continuation frame that carries it is a protocol error.
    if (!self->ongoing && !compressed) return payload;
    if (self->ongoing && compressed) {
        return refuse(error, SOUP_WEBSOCKET_CLOSE_PROTOCOL_ERROR,
                      "Received a non-first frame with RSV1 flag set", payload);
    }
    if (!self->inflaterReady) {
        return refuse(error, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA, "Can't inflate the message",
                      payload);
    }
    // The frame leaves here looking uncompressed.
    header[0] &= static_cast<guint8>(~kRsv1);
    bool fin = header[0] & kFin;
    // Fragments after the first keep adding to produced, so the bound applies to the whole
    // message, not to each frame.
    if (!self->ongoing) self->produced = 0;
    self->ongoing = !fin;
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_bytes_get_data(payload, &size));
    std::vector<guint8> out;
    bool tooBig = false;
    static const guint8 tail[4] = {0x00, 0x00, 0xff, 0xff};
    // The fixed tail is inflated only after the final frame's data, and only if that data inflated
    // without error.
    bool ok = inflateInto(self, data, size, out, &tooBig) &&
              (!fin || inflateInto(self, tail, sizeof tail, out, &tooBig));
    if (!ok) {
        // A malformed frame ends the current message but does not block later ones. Only an
        // oversize message makes failed sticky.
        self->failed = tooBig;
        self->ongoing = false;
        return tooBig ? refuse(error, SOUP_WEBSOCKET_CLOSE_TOO_BIG, "WebSocket message too large",
                               payload)
                      : refuse(error, SOUP_WEBSOCKET_CLOSE_PROTOCOL_ERROR,
                               "Failed to uncompress incoming frame", payload);
    }
    // The payload is swapped for a new buffer holding the inflated bytes, and the caller's
    // reference to the old one is dropped.
    g_bytes_unref(payload);
    return g_bytes_new(out.data(), out.size());
}

void bounded_deflate_class_init(BoundedDeflateClass* klass) {
    auto* extension = SOUP_WEBSOCKET_EXTENSION_CLASS(klass);
    // Registered under the standard name, so the handshake negotiates it in place of libsoup's own
    // deflate extension.
    extension->name = "permessage-deflate";
    extension->configure = bounded_deflate_configure;
    extension->get_request_params = bounded_deflate_request_params;
    extension->get_response_params = bounded_deflate_response_params;
    extension->process_outgoing_message = bounded_deflate_outgoing;
    extension->process_incoming_message = bounded_deflate_incoming;
    G_OBJECT_CLASS(klass)->finalize = bounded_deflate_finalize;
}

// --- Message guard ----------------------------------------------------------------

struct MessageGuard {
    SoupWebsocketExtension parent;
    // Stays 0 until newMessageGuard sets it. Left at 0, the first data frame with any payload is
    // refused.
    uint64_t maxMessage;
    uint64_t message;  // bytes of the incoming message so far
    uint64_t queued;   // bytes of frames queued to go out
    bool failed;
};

struct MessageGuardClass {
    SoupWebsocketExtensionClass parent_class;
};

G_DEFINE_TYPE(MessageGuard, message_guard, SOUP_TYPE_WEBSOCKET_EXTENSION)

void message_guard_init(MessageGuard* self) {
    self->maxMessage = 0;
    self->message = 0;
    self->queued = 0;
    self->failed = false;
}

GBytes* message_guard_incoming(SoupWebsocketExtension* extension, guint8* header, GBytes* payload,
                               GError** error) {
    auto* self = reinterpret_cast<MessageGuard*>(extension);
    if (self->failed)
        return refuse(error, SOUP_WEBSOCKET_CLOSE_TOO_BIG, "WebSocket message too large", payload);
    if (header[0] & kControl) return payload;
    // Control frames are skipped, so a ping interleaved between fragments adds nothing to the
    // running total. For example, with maxMessage 1000, fragments of 600 and 500 bytes fail on the
    // second, because 1100 is more than 1000.
    self->message += g_bytes_get_size(payload);
    if (self->message > self->maxMessage) {
        self->failed = true;
        return refuse(error, SOUP_WEBSOCKET_CLOSE_TOO_BIG, "WebSocket message too large", payload);
    }
    // The total restarts only after a FIN frame passes the bound check.
    if (header[0] & kFin) self->message = 0;
    return payload;
}

GBytes* message_guard_outgoing(SoupWebsocketExtension* extension, guint8*, GBytes* payload,
                               GError**) {
    auto* self = reinterpret_cast<MessageGuard*>(extension);
    gsize size = g_bytes_get_size(payload);
    // The frame as the server writes it: unmasked, with its length field.
    self->queued += size + (size < 126 ? 2 : size <= 0xffff ? 4 : 10);
    return payload;
}

void message_guard_class_init(MessageGuardClass* klass) {
    auto* extension = SOUP_WEBSOCKET_EXTENSION_CLASS(klass);
    extension->name = "x-tovinfenn-message-guard";
    extension->process_outgoing_message = message_guard_outgoing;
    extension->process_incoming_message = message_guard_incoming;
}

// --- Counting output ----------------------------------------------------------------

struct CountingOutput {
    GOutputStream parent;
    // Holds a reference to the IO stream, which keeps base alive. base is borrowed from owner and
    // carries no reference of its own.
    GIOStream* owner;
    GOutputStream* base;
    uint64_t written;
};

struct CountingOutputClass {
    GOutputStreamClass parent_class;
};

void counting_output_pollable_init(GPollableOutputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(CountingOutput, counting_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM,
                                              counting_output_pollable_init))

CountingOutput* counting(gpointer p) {
    return reinterpret_cast<CountingOutput*>(p);
}

void counting_output_init(CountingOutput* self) {
    self->owner = nullptr;
    self->base = nullptr;
    self->written = 0;
}

void counting_output_finalize(GObject* object) {
    auto* self = counting(object);
    if (self->owner) g_object_unref(self->owner);
    G_OBJECT_CLASS(counting_output_parent_class)->finalize(object);
}

gssize counting_output_write(GOutputStream* stream, const void* buffer, gsize count,
                             GCancellable* cancellable, GError** error) {
    auto* self = counting(stream);
    gssize n = g_output_stream_write(self->base, buffer, count, cancellable, error);
    // Errors (-1) and zero-byte writes leave the count unchanged.
    if (n > 0) self->written += static_cast<uint64_t>(n);
    return n;
}

gboolean counting_output_flush(GOutputStream* stream, GCancellable* cancellable, GError** error) {
    return g_output_stream_flush(counting(stream)->base, cancellable, error);
}

gboolean counting_output_close(GOutputStream* stream, GCancellable* cancellable, GError** error) {
    // Closes the whole IO stream, input included, not just its output side.
    return g_io_stream_close(counting(stream)->owner, cancellable, error);
}

gboolean counting_output_can_poll(GPollableOutputStream* stream) {
    return g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(counting(stream)->base));
}

gboolean counting_output_is_writable(GPollableOutputStream* stream) {
    return g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(counting(stream)->base));
}

GSource* counting_output_create_source(GPollableOutputStream* stream, GCancellable* cancellable) {
    GSource* inner = g_pollable_output_stream_create_source(
        G_POLLABLE_OUTPUT_STREAM(counting(stream)->base), nullptr);
    // The new source watches this stream, with base's source as its child. The local reference to
    // that child is dropped once the wrapper holds it.
    GSource* source = g_pollable_source_new_full(stream, inner, cancellable);
    g_source_unref(inner);
    return source;
}

gssize counting_output_write_nonblocking(GPollableOutputStream* stream, const void* buffer,
                                         gsize count, GError** error) {
    auto* self = counting(stream);
    gssize n = g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(self->base),
                                                          buffer, count, nullptr, error);
    if (n > 0) self->written += static_cast<uint64_t>(n);
    return n;
}

void counting_output_pollable_init(GPollableOutputStreamInterface* iface) {
    iface->can_poll = counting_output_can_poll;
    iface->is_writable = counting_output_is_writable;
    iface->create_source = counting_output_create_source;
    iface->write_nonblocking = counting_output_write_nonblocking;
}

void counting_output_class_init(CountingOutputClass* klass) {
    auto* stream = G_OUTPUT_STREAM_CLASS(klass);
    stream->write_fn = counting_output_write;
    stream->flush = counting_output_flush;
    stream->close_fn = counting_output_close;
    G_OBJECT_CLASS(klass)->finalize = counting_output_finalize;
}

}  // namespace

// NOLINTEND

namespace tvf::web {

GType boundedDeflateExtensionType() {
    return bounded_deflate_get_type();
}

void setMaxInflatedMessageBytes(uint64_t maxMessageBytes) {
    maxInflatedBytes.store(maxMessageBytes);
}

SoupWebsocketExtension* newMessageGuard(uint64_t maxMessageBytes) {
    auto* guard = reinterpret_cast<MessageGuard*>(g_object_new(message_guard_get_type(), nullptr));
    guard->maxMessage = maxMessageBytes;
    return SOUP_WEBSOCKET_EXTENSION(guard);
}

uint64_t guardQueuedBytes(SoupWebsocketExtension* guard) {
    return reinterpret_cast<MessageGuard*>(guard)->queued;
}

GOutputStream* newCountingOutput(GIOStream* stream) {
    // The written count starts at 0 and never resets, so countedBytes is a running total for the
    // stream's lifetime.
    auto* self = counting(g_object_new(counting_output_get_type(), nullptr));
    self->owner = G_IO_STREAM(g_object_ref(stream));
    self->base = g_io_stream_get_output_stream(stream);
    return G_OUTPUT_STREAM(self);
}

uint64_t countedBytes(GOutputStream* stream) {
    return counting(stream)->written;
}

}  // namespace tvf::web
