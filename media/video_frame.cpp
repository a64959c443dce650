#include "media/video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tvf {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

int pickVideoStream(AVFormatContext* fmt) {
    int best = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    auto usable = [&](int i) {
        const AVStream* st = fmt->streams[i];
        return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
               !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    };
    if (best >= 0 && usable(best)) return best;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (usable(static_cast<int>(i))) return static_cast<int>(i);
    }
    return -1;
}

// Counter-clockwise degrees from the stream's display matrix; 0 when none.
double displayRotation(const AVStream* st) {
    size_t size = 0;
    const uint8_t* sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!sd || size < 9 * sizeof(int32_t)) return 0;
    double r = av_display_rotation_get(reinterpret_cast<const int32_t*>(sd));
    return std::isnan(r) ? 0 : r;
}

// Converts a decoded frame to packed RGB. The scaler writes whole vector
// widths per row and reads its source the same way, so both sides live in
// buffers FFmpeg allocated with its own line alignment and padding: the
// decoder's frame, and an RGB frame from av_frame_get_buffer.
Image toImage(const AVFrame* frame) {
    if (frame->width <= 0 || frame->height <= 0 || frame->format < 0) return {};
    auto format = static_cast<AVPixelFormat>(frame->format);
    if (!sws_isSupportedInput(format)) return {};
    FramePtr rgb(av_frame_alloc());
    if (!rgb) return {};
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = frame->width;
    rgb->height = frame->height;
    if (av_frame_get_buffer(rgb.get(), 0) < 0) return {};
    SwsContext* sws = sws_getContext(frame->width, frame->height, format, rgb->width, rgb->height,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return {};
    Image img;
    int rows =
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize);
    if (rows == rgb->height)
        img = Image::fromRgb(rgb->data[0], rgb->width, rgb->height, rgb->linesize[0]);
    sws_freeContext(sws);
    return img;
}

}  // namespace

Image videoFrameAt(const std::string& path, double seconds) {
    // Damaged downloads are common; FFmpeg's complaints about them would
    // only flood standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return {};
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return {};

    int idx = pickVideoStream(fmt.get());
    if (idx < 0) return {};
    AVStream* st = fmt->streams[idx];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return {};
    std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return {};
    // Many files are examined at once on the shared pool: one thread each.
    dec->thread_count = 1;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return {};

    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int64_t target = start + av_rescale_q(static_cast<int64_t>(seconds * AV_TIME_BASE),
                                          AV_TIME_BASE_Q, st->time_base);
    if (av_seek_frame(fmt.get(), idx, target, AVSEEK_FLAG_BACKWARD) < 0) {
        // Decode from wherever the demuxer stands; the nearest frame still wins.
        avformat_seek_file(fmt.get(), idx, INT64_MIN, start, start, 0);
    }
    avcodec_flush_buffers(dec.get());

    std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    FramePtr best;
    double bestDistance = HUGE_VAL;
    if (!pkt || !frame) return {};

    bool done = false;
    auto drain = [&]() {
        while (!done) {
            int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r < 0) return;
            int64_t ts = frame->best_effort_timestamp;
            // Frames without a time stamp only count when nothing better comes.
            double distance =
                ts == AV_NOPTS_VALUE
                    ? DBL_MAX
                    : std::fabs(static_cast<double>(ts) - static_cast<double>(target));
            if (!best || distance <= bestDistance) {
                best.reset(av_frame_clone(frame.get()));
                bestDistance = distance;
            }
            av_frame_unref(frame.get());
            if (ts != AV_NOPTS_VALUE && ts >= target) done = true;
        }
    };

    while (!done) {
        int r = av_read_frame(fmt.get(), pkt.get());
        if (r < 0) {
            // End of file (or unreadable rest): hand the decoder what it holds.
            avcodec_send_packet(dec.get(), nullptr);
            drain();
            break;
        }
        // A packet the decoder refuses is skipped; later ones may still decode.
        if (pkt->stream_index == idx && avcodec_send_packet(dec.get(), pkt.get()) >= 0) drain();
        av_packet_unref(pkt.get());
    }
    if (!best) return {};

    Image img = toImage(best.get());
    double rotation = displayRotation(st);
    if (img && rotation != 0)
        img = img.rotatedCounterClockwise(static_cast<int>(std::lround(rotation)));
    return img;
}

}  // namespace tvf
