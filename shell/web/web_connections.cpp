/*
 * Refused HTTP requests are answered by hand and closed gently, open connections are counted per
 * network and in total, and a request's headers get a deadline. A refused request's connection is
 * taken from libsoup and owned by a heap `Closing` record. That record writes the answer, shuts
 * the sending side, then reads and drops input until end of file, an error, 1 MiB or a 2-second
 * timer. It then closes the stream and deletes itself. The header deadline is a `HeaderTimer`
 * stored as qdata on the message: `headersArrived` clears it, and the message's end frees it.
 */
#include "shell/web/web_connections.h"

#include <memory>

namespace tvf::web {
namespace {

// Cap on what is read and dropped after a refused answer. With the 16384-byte buffer, 64 full
// reads reach 1048576 bytes, which is not below the cap, so the next step is `finish`.
constexpr gsize kMaxDrainBytes = 1024 * 1024;
// Counted from the moment the answer is fully written, not from when the connection was taken.
constexpr guint kDrainSeconds = 2;

// One refused connection on its way out.
struct Closing {
    // The reference returned by soup_server_message_steal_connection; the destructor releases it.
    GIOStream* stream = nullptr;
    // Only the drain timer cancels it, which ends a pending read so that its callback goes on to
    // `finish`.
    GCancellable* cancel = g_cancellable_new();
    // Kept in the record because the asynchronous write reads from this buffer until it completes.
    std::string answer;
    // Read target for the drain; what lands here is never looked at.
    char buffer[16384];
    // Running total of bytes dropped, compared with kMaxDrainBytes.
    gsize drained = 0;
    // Source id of the drain timer; 0 when none is pending, so it is never removed twice.
    guint timer = 0;

    // The record can go while the timer is still pending; removing the timer then keeps its
    // callback from reaching a freed record.
    ~Closing() {
        if (timer) g_source_remove(timer);
        g_object_unref(cancel);
        g_object_unref(stream);
    }
};

// The timer is removed first because the record is deleted once the close completes; a later
// timeout would touch freed memory. The close's own error is ignored.
void finish(Closing* c) {
    if (c->timer) {
        g_source_remove(c->timer);
        c->timer = 0;
    }
    g_io_stream_close_async(
        c->stream, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            g_io_stream_close_finish(G_IO_STREAM(source), result, nullptr);
            delete static_cast<Closing*>(data);
        },
        c);
}

// Each completed read starts the next one, so only one read is pending at a time.
void drain(Closing* c) {
    g_input_stream_read_async(
        g_io_stream_get_input_stream(c->stream), c->buffer, sizeof c->buffer, G_PRIORITY_DEFAULT,
        c->cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Closing*>(data);
            gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
            // The total grows only when the read returned data, because `&&` skips the addition
            // otherwise. End of file (0), an error or a cancellation (negative), or reaching the
            // cap all lead to `finish`.
            if (n > 0 && (c->drained += static_cast<gsize>(n)) < kMaxDrainBytes) {
                drain(c);
                return;
            }
            finish(c);
        },
        c);
}

}  // namespace

// operator[] creates a zero entry for an unseen network. On refusal that entry is erased again, so
// refused networks leave nothing behind. With the per-network limit 32, the 33rd connection from
// one network is refused, and it is not counted.
bool ConnectionCounter::admit(const std::string& network) {
    int& mine = byNetwork_[network];
    if (mine >= perNetwork_ || open_ >= total_) {
        if (mine == 0) byNetwork_.erase(network);
        return false;
    }
    ++mine;
    ++open_;
    return true;
}

// A network without an entry is ignored and `open_` stays as it is. This keeps a second release
// from pushing either count below what admit counted.
void ConnectionCounter::release(const std::string& network) {
    auto it = byNetwork_.find(network);
    if (it == byNetwork_.end()) return;
    if (--it->second <= 0) byNetwork_.erase(it);
    --open_;
}

// A null socket does nothing; otherwise reading and writing are both shut.
void shutConnection(GSocket* socket) {
    if (socket) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

// The status line and headers are written as raw HTTP/1.1 text. A HEAD request gets the body's
// Content-Length but no body. If libsoup gives up no connection, nothing is sent.
void answerOnHeadersAndClose(SoupServerMessage* msg, guint status, const std::string& contentType,
                             const std::string& body, const HeaderList& headers) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                         soup_status_get_phrase(status) + "\r\nConnection: close\r\n";
    answer += "Content-Type: " + contentType + "\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
    answer += "\r\n";
    if (std::string(soup_server_message_get_method(msg)) != "HEAD") answer += body;
    // From here on the connection is ours; libsoup forgets the message.
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (!stream) return;
    // From here on the record owns the stream; it is deleted only in `finish`'s close callback.
    auto* c = new Closing;
    c->stream = stream;
    c->answer = std::move(answer);
    // No cancellable: a failed write goes straight to closing without draining.
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(stream), c->answer.data(), c->answer.size(),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Closing*>(data);
            if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr,
                                                  nullptr)) {
                finish(c);
                return;
            }
            // The end of the answer, for clients that read until it.
            if (auto* socket =
                    static_cast<GSocket*>(g_object_get_data(G_OBJECT(c->stream), "GSocket")))
                g_socket_shutdown(socket, FALSE, TRUE, nullptr);
            // The timer starts only after the answer is written. When it fires it cancels the
            // pending read, which then ends in `finish`.
            c->timer = g_timeout_add_seconds(
                kDrainSeconds,
                [](gpointer data) -> gboolean {
                    auto* c = static_cast<Closing*>(data);
                    // Cleared before returning G_SOURCE_REMOVE, so that `finish` and the
                    // destructor do not remove a source that is already going.
                    c->timer = 0;
                    g_cancellable_cancel(c->cancel);
                    return G_SOURCE_REMOVE;
                },
                c);
            drain(c);
        },
        c);
}

namespace {

// The key under which a message's pending HeaderTimer is stored.
GQuark headerTimerQuark() {
    static GQuark quark = g_quark_from_static_string("tvf-header-timer");
    return quark;
}

// The timeout source and the callback it runs, owned through the message's qdata.
struct HeaderTimer {
    guint source = 0;
    std::function<void()> late;
};

}  // namespace

// The qdata's destroy notify removes the timeout and deletes the record. It runs when
// headersArrived clears the qdata or when the message is finalized. The timeout callback steals
// the qdata instead, so that the notify does not run for the source that is firing.
void watchHeaderTime(SoupServerMessage* msg, guint seconds, std::function<void()> late) {
    auto* timer = new HeaderTimer;
    timer->late = std::move(late);
    timer->source = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
            auto* msg = static_cast<SoupServerMessage*>(data);
            // Taken off the message first: it may go while `late` runs.
            auto* timer =
                static_cast<HeaderTimer*>(g_object_steal_qdata(G_OBJECT(msg), headerTimerQuark()));
            if (timer) {
                // Moved out before the delete so the callback outlives its record.
                auto late = std::move(timer->late);
                delete timer;
                late();
            }
            return G_SOURCE_REMOVE;
        },
        msg);
    g_object_set_qdata_full(G_OBJECT(msg), headerTimerQuark(), timer, [](gpointer data) {
        auto* timer = static_cast<HeaderTimer*>(data);
        g_source_remove(timer->source);
        delete timer;
    });
}

// Setting null runs the destroy notify, which stops the timer. After the timer has already fired,
// the qdata is gone and this does nothing.
void headersArrived(SoupServerMessage* msg) {
    g_object_set_qdata(G_OBJECT(msg), headerTimerQuark(), nullptr);
}

}  // namespace tvf::web
